#include "opforge/agents/stream/recent_keys.hpp"

#include <functional>

namespace opforge {

bool RecentKeys::insert(std::string_view key) {
  // Two different events share a hash with odds of 2^-64 per pair: far
  // below anything an agent's stream can reach within the capacity.
  const std::uint64_t hash = std::hash<std::string_view>{}(key);
  if (!keys_.insert(hash).second) return false;
  order_.push_back(hash);
  if (order_.size() > capacity_) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

}  // namespace opforge
