#pragma once
// Keeping one secret (an API key we hand to a child) out of every text we
// show, log or report, including the bounded tail we keep of a child's
// error output.
#include <cstddef>
#include <string>
#include <string_view>

namespace opforge {

// Replaces every occurrence of the secret with "***". An empty secret
// replaces nothing.
class Redactor {
 public:
  explicit Redactor(std::string secret) : secret_(std::move(secret)) {}
  [[nodiscard]] std::string operator()(std::string text) const;
  [[nodiscard]] std::size_t secret_size() const { return secret_.size(); }

 private:
  std::string secret_;
};

// The last `limit` bytes of a stream that arrives in pieces, redacted before
// it is cut: a secret that straddles the cut, or the boundary of two
// pieces, never leaves a part of itself behind.
class RedactedTail {
 public:
  RedactedTail(const Redactor& redact, std::size_t limit) : redact_(redact), limit_(limit) {}
  void append(std::string_view bytes);
  [[nodiscard]] std::string text() const;

 private:
  const Redactor& redact_;
  std::size_t limit_;
  std::string redacted_;  // holds no part of a secret
  std::string held_;      // the last bytes, which may begin a secret that is still arriving
};

}  // namespace opforge
