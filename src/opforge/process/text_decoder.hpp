#pragma once
// Turns a child's raw output into valid UTF-8 text, chunk by chunk.
#include <string>
#include <string_view>

namespace opforge {

// Incremental UTF-8 decoding with replacement: each invalid sequence becomes
// U+FFFD (one per maximal ill-formed subpart, as Python and browsers do). A
// character cut in two by a read is held back until its rest arrives instead
// of being replaced, so output split at arbitrary byte offsets decodes exactly
// as if it had arrived whole. At most three bytes are ever held back.
class Utf8Decoder {
 public:
  // Decodes `bytes`; with `final` set, an unfinished tail is replaced too.
  std::string decode(std::string_view bytes, bool final = false);

 private:
  std::string pending_;
};

// Text-mode newline handling of pipes: "\r\n" and a lone "\r" become "\n".
// A "\r" at the end of a chunk waits for the next one to decide.
class NewlineTranslator {
 public:
  std::string translate(std::string_view text, bool final = false);

 private:
  bool pending_cr_ = false;
};

}  // namespace opforge
