/*
 * Picks secret-looking values out of the environment and masks them in a stream that arrives in
 * pieces. push appends each piece to buffer_, records the [begin, end) of every new match in
 * ranges_ and counts it. release then hands out all but the last hold_ bytes, with the recorded
 * ranges turned into '*'; finish releases the rest.
 */
#include "opforge/upload/secret_masking.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "opforge/core/ascii_text.hpp"

namespace opforge {
namespace {

constexpr std::size_t kShortestSecret = 8;
constexpr std::array<std::string_view, 4> kSecretNameParts = {"api_key", "token", "secret", "password"};

bool names_a_secret(const std::string& name) {
  const std::string lowered = ascii_lowered(name);
  return std::any_of(kSecretNameParts.begin(), kSecretNameParts.end(),
                     [&](std::string_view part) { return lowered.find(part) != std::string::npos; });
}

}  // namespace

// The environment's iteration order decides which name a shared value is listed under.
std::vector<SecretValue> secrets_in_environment(const EnvironmentMap& environment) {
  std::vector<SecretValue> secrets;
  std::set<std::string> values;
  for (const auto& [name, value] : environment) {
    if (value.size() < kShortestSecret || !names_a_secret(name)) continue;
    if (values.insert(value).second) secrets.push_back({name, value});
  }
  return secrets;
}

// secrets_ refers to the caller's vector, which must outlive the masker. With secrets of 8 and 20
// bytes, hold_ is 19.
SecretMasker::SecretMasker(const std::vector<SecretValue>& secrets) : secrets_(secrets), counts_(secrets.size(), 0) {
  for (const auto& secret : secrets_) hold_ = std::max(hold_, secret.value.size() - 1);
}

std::string_view SecretMasker::push(std::string_view bytes) {
  if (secrets_.empty()) return bytes;
  buffer_.append(bytes);
  // Only matches that end in the new bytes are new.
  for (std::size_t i = 0; i < secrets_.size(); ++i) {
    const std::string& value = secrets_[i].value;
    // Starting value.size() - 1 before the old end skips matches already recorded. With
    // searched_up_to_ at 19 and an 8-byte value, the search starts at 12.
    std::size_t from = searched_up_to_ >= value.size() ? searched_up_to_ - value.size() + 1 : 0;
    while (from + value.size() <= buffer_.size()) {
      const void* found = ::memmem(buffer_.data() + from, buffer_.size() - from, value.data(), value.size());
      if (found == nullptr) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
      ranges_.emplace_back(at, at + value.size());
      ++counts_[i];
      // Stepping one byte lets overlapping occurrences each be masked and counted.
      from = at + 1;
    }
  }
  searched_up_to_ = buffer_.size();
  return release(buffer_.size() > hold_ ? buffer_.size() - hold_ : 0);
}

std::string_view SecretMasker::finish() {
  if (secrets_.empty()) return {};
  return release(buffer_.size());
}

// Hands out the first `ready` bytes masked; the rest stays unmasked so that a
// later match can still be found across it.
std::string_view SecretMasker::release(std::size_t ready) {
  ready_.assign(buffer_, 0, ready);
  std::vector<std::pair<std::size_t, std::size_t>> kept;
  for (const auto& [begin, end] : ranges_) {
    if (begin < ready) std::memset(ready_.data() + begin, '*', std::min(end, ready) - begin);
    // A range that crosses the released prefix stays, shifted to the new buffer start, so its
    // remaining bytes are masked when they are released.
    if (end > ready) kept.emplace_back(std::max(begin, ready) - ready, end - ready);
  }
  ranges_ = std::move(kept);
  buffer_.erase(0, ready);
  searched_up_to_ -= ready;
  return ready_;
}

}  // namespace opforge
