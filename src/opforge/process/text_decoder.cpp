#include "opforge/process/text_decoder.hpp"

#include <cstdint>

namespace opforge {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the sequence a lead byte announces, 0 for a byte that cannot
// start one.
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `byte` may follow `lead` as the second byte; the narrower ranges
// exclude overlong forms, surrogates and code points past U+10FFFF.
bool valid_second(std::uint8_t lead, std::uint8_t byte) {
  switch (lead) {
    case 0xE0: return byte >= 0xA0 && byte <= 0xBF;
    case 0xED: return byte >= 0x80 && byte <= 0x9F;
    case 0xF0: return byte >= 0x90 && byte <= 0xBF;
    case 0xF4: return byte >= 0x80 && byte <= 0x8F;
    default: return byte >= 0x80 && byte <= 0xBF;
  }
}

bool is_continuation(std::uint8_t byte) { return byte >= 0x80 && byte <= 0xBF; }

}  // namespace

std::string Utf8Decoder::decode(std::string_view bytes, bool final) {
  std::string input;
  if (!pending_.empty()) {
    input = std::move(pending_);
    pending_.clear();
    input.append(bytes);
    bytes = input;
  }
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t size = bytes.size();
  while (i < size) {
    // Runs of ASCII are the common case; copy them in one go.
    std::size_t ascii_end = i;
    while (ascii_end < size && static_cast<std::uint8_t>(bytes[ascii_end]) < 0x80) ++ascii_end;
    out.append(bytes.substr(i, ascii_end - i));
    i = ascii_end;
    if (i >= size) break;

    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    const std::size_t length = sequence_length(lead);
    if (length == 0) {
      out.append(REPLACEMENT);
      ++i;
      continue;
    }
    std::size_t valid = 1;  // bytes of the sequence that are well-formed so far
    while (valid < length && i + valid < size) {
      const auto byte = static_cast<std::uint8_t>(bytes[i + valid]);
      const bool ok = valid == 1 ? valid_second(lead, byte) : is_continuation(byte);
      if (!ok) break;
      ++valid;
    }
    if (valid == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else if (i + valid == size && !final) {
      pending_.assign(bytes.substr(i));  // cut by the read; wait for the rest
      break;
    } else {
      out.append(REPLACEMENT);
      i += valid;
    }
  }
  return out;
}

std::string NewlineTranslator::translate(std::string_view text, bool final) {
  std::string out;
  out.reserve(text.size() + 1);
  std::size_t i = 0;
  if (pending_cr_ && !text.empty()) {
    out.push_back('\n');
    if (text.front() == '\n') i = 1;
    pending_cr_ = false;
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r') {
      out.push_back(c);
    } else if (i + 1 < text.size()) {
      out.push_back('\n');
      if (text[i + 1] == '\n') ++i;
    } else {
      pending_cr_ = true;
    }
  }
  if (final && pending_cr_) {
    out.push_back('\n');
    pending_cr_ = false;
  }
  return out;
}

}  // namespace opforge
