#pragma once
// A set that remembers only the most recent keys: what a stream parser needs
// to drop an event an agent reports twice in a row, without a table that
// grows with the length of the stream. Keys are kept as 64-bit hashes, so a
// long key costs no more than a short one.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_set>

namespace opforge {

class RecentKeys {
 public:
  explicit RecentKeys(std::size_t capacity) : capacity_(capacity) {}

  // Adds the key; false when it is among those remembered already. Past the
  // capacity the oldest key is forgotten.
  bool insert(std::string_view key);

  [[nodiscard]] std::size_t size() const { return order_.size(); }

 private:
  std::size_t capacity_;
  std::unordered_set<std::uint64_t> keys_;
  std::deque<std::uint64_t> order_;  // oldest first
};

}  // namespace opforge
