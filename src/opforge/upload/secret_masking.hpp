#pragma once
// Show-output logs can hold what an agent echoed of our environment. Before a
// log leaves the machine, every occurrence of a secret value in it becomes as
// many "*", so sizes stay the same.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opforge/core/environment.hpp"

namespace opforge {

struct SecretValue {
  std::string variable;
  std::string value;
};

// Values of 8 bytes or more of the variables whose names contain API_KEY,
// TOKEN, SECRET or PASSWORD (in any case); a value shared by several
// variables is listed once, under the first name.
std::vector<SecretValue> secrets_in_environment(const EnvironmentMap& environment);

// Masks one stream that arrives in pieces. A secret split across two pieces
// is still masked: the last bytes that could begin one are held back until
// the next piece or finish().
class SecretMasker {
 public:
  explicit SecretMasker(const std::vector<SecretValue>& secrets);

  // The bytes that are final so far; valid until the next call.
  std::string_view push(std::string_view bytes);
  std::string_view finish();

  // Occurrences masked so far, one count per secret in the order given.
  [[nodiscard]] const std::vector<std::size_t>& counts() const { return counts_; }

 private:
  std::string_view release(std::size_t ready);

  const std::vector<SecretValue>& secrets_;
  std::size_t hold_ = 0;            // longest secret minus one
  std::string buffer_;              // held bytes, unmasked, then the new piece
  std::size_t searched_up_to_ = 0;  // matches ending here or before are known
  std::vector<std::pair<std::size_t, std::size_t>> ranges_;  // [begin, end) in buffer_
  std::vector<std::size_t> counts_;
  std::string ready_;
};

}  // namespace opforge
