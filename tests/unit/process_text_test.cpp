// Chunk-level text handling of the process runner: decoding, newline
// translation, session-id line buffering and the transient-failure window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opforge/process/session_id_buffer.hpp"
#include "opforge/process/text_decoder.hpp"
#include "opforge/process/transient_failures.hpp"

namespace opforge {
namespace {

// UTF-8 bytes of U+FFFD, the replacement character; each expected output repeats it once per
// replaced piece.
const std::string FFFD = "\xEF\xBF\xBD";

// The 16-byte text is cut at every pair of positions with cut <= cut2, empty pieces included, so
// each multibyte character is split at each of its inner bytes. Only the third call passes true to
// mark the end of input; a four-byte emoji cut after its second byte is held back by the first
// call and completed by the next.
TEST(Utf8DecoderTest, CharactersCutByReadsDecodeAsIfWhole) {
  const std::string text = "a\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80!";  // é 中文 😀
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
      Utf8Decoder decoder;
      std::string out = decoder.decode(text.substr(0, cut));
      out += decoder.decode(text.substr(cut, cut2 - cut));
      out += decoder.decode(text.substr(cut2), true);
      ASSERT_EQ(out, text) << "cuts at " << cut << " and " << cut2;
    }
  }
}

// Each case uses a fresh decoder and passes true, so a trailing partial sequence is replaced
// instead of held. A valid but truncated prefix collapses to one replacement ("\xE2\x82x" gives
// one before x), while a byte that cannot continue the lead makes every byte its own replacement:
// the surrogate "\xED\xA0\x80" gives three.
TEST(Utf8DecoderTest, InvalidSequencesAreReplacedLikePython) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"\xE2\x82x", FFFD + "x"},                   // truncated sequence inside the text
      {"\xF0\x80", FFFD + FFFD},                   // impossible second byte
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},        // surrogate
      {"\xC0\xAF", FFFD + FFFD},                   // overlong
      {"a\xFF" "b", "a" + FFFD + "b"},
      {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // past U+10FFFF
      {"\xF0\x9F\x98", FFFD},                      // unfinished at the very end
  };
  for (const auto& c : cases) {
    Utf8Decoder decoder;
    EXPECT_EQ(decoder.decode(c.bytes, true), c.expected);
  }
  // An unfinished tail waits for more instead of being replaced.
  Utf8Decoder decoder;
  // Without the end flag the two emoji bytes stay inside the decoder and only "ok" comes out; the
  // next chunk completes the four bytes.
  EXPECT_EQ(decoder.decode("ok\xF0\x9F"), "ok");
  EXPECT_EQ(decoder.decode("\x98\x80"), "\xF0\x9F\x98\x80");
}

// Each \r, bare or in \r\n, yields one \n. A \r ending a chunk waits for the next chunk, so "b\r"
// then "\nc" gives a single line break, and the final call with true flushes the \r of "e\r" as
// \n.
TEST(NewlineTranslatorTest, CarriageReturnsBecomeLineBreaksAcrossChunks) {
  NewlineTranslator translator;
  std::string out = translator.translate("a\r\nb\r");
  out += translator.translate("\nc\rd\r");
  out += translator.translate("e\r", true);
  EXPECT_EQ(out, "a\nb\nc\nd\ne\n");
}

// Records every line it is offered, newline included, and returns the text after "session: " with
// trailing \n and \r removed, or nullopt for any other line.
struct RecordingExtractor {
  // Non-owning; the test's vector must outlive the buffer.
  std::vector<std::string>* offered;
  std::optional<std::string> operator()(std::string_view line) const {
    offered->emplace_back(line);
    const std::string_view prefix = "session: ";
    if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string id(line.substr(prefix.size()));
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id;
  }
};

// The id line arrives over three chunks and is offered only once its newline arrives; after "abcd"
// is found, the "session: later" line is never offered, not even by finish.
TEST(SessionIdLineBufferTest, OffersWholeLinesAndStopsAtTheFirstId) {
  std::vector<std::string> offered;
  SessionIdLineBuffer buffer(RecordingExtractor{&offered});
  buffer.feed("noise\nsess");
  buffer.feed("ion: ab");
  buffer.feed("cd\nsession: later\n");
  buffer.finish();
  EXPECT_EQ(buffer.session_id(), "abcd");
  EXPECT_EQ(offered, (std::vector<std::string>{"noise\n", "session: abcd\n"}));
}

// A last line without a newline is held through feed and offered only by finish, so session_id
// stays empty until then.
TEST(SessionIdLineBufferTest, OffersAnUnterminatedLastLineOnceAtTheEnd) {
  std::vector<std::string> offered;
  SessionIdLineBuffer buffer(RecordingExtractor{&offered});
  buffer.feed("x\nsession: z");
  buffer.feed("z");
  EXPECT_FALSE(buffer.session_id());
  buffer.finish();
  EXPECT_EQ(buffer.session_id(), "zz");
  EXPECT_EQ(offered, (std::vector<std::string>{"x\n", "session: zz"}));
}

// With a line limit of 1000, the 8 MB line is offered as only its first 1000 bytes; "tail\n" ends
// that same line and is dropped with the rest, leaving two offers in all.
TEST(SessionIdLineBufferTest, AnEndlessLineKeepsOnlyItsHead) {
  std::vector<std::string> offered;
  SessionIdLineBuffer buffer(RecordingExtractor{&offered}, 1000);
  const std::string chunk(4096, 'y');
  for (int i = 0; i < 2000; ++i) buffer.feed(chunk);  // 8 MB without a line break
  buffer.feed("tail\nsession: found\n");
  ASSERT_EQ(offered.size(), 2U);
  EXPECT_EQ(offered[0], std::string(1000, 'y'));
  EXPECT_EQ(offered[1], "session: found\n");
  EXPECT_EQ(buffer.session_id(), "found");
}

// Patterns are whole lowercase phrases: mixed case must pass through ascii_lowered first, and "429
// too many" or "ratelimit" do not match.
TEST(TransientFailuresTest, PatternsMatchLowerCasedText) {
  EXPECT_TRUE(contains_transient_agent_failure_text("error: 429 too many requests"));
  EXPECT_TRUE(contains_transient_agent_failure_text("stream exceeded retry limit, giving up"));
  EXPECT_TRUE(contains_transient_agent_failure_text(ascii_lowered("Rate Limit reached")));
  EXPECT_FALSE(contains_transient_agent_failure_text("429 too many"));
  EXPECT_FALSE(contains_transient_agent_failure_text("ratelimit"));
}

// The window lowercases on its own ("Y REQUESTS") and keeps the tail of earlier feeds so a phrase
// split across two chunks matches; once true it stays true. A phrase wholly inside the current
// chunk is found despite 100000 earlier bytes, but 5000 spaces between "rate li" and "mit" push
// the first half out of the kept text.
TEST(TransientFailuresTest, WindowSeesPatternsSplitAcrossChunksButForgetsOldText) {
  TransientFailureWindow split;
  EXPECT_FALSE(split.feed("{\"error\": \"429 Too Man"));
  EXPECT_TRUE(split.feed("Y REQUESTS\"}"));
  EXPECT_TRUE(split.feed("all good now"));  // stays set

  TransientFailureWindow late;
  late.feed(std::string(100000, 'a'));
  EXPECT_TRUE(late.feed(std::string(5000, 'b') + "RATE LIMIT" + std::string(5000, 'c')));

  TransientFailureWindow scrolled;
  scrolled.feed("rate li");
  scrolled.feed(std::string(5000, ' '));
  EXPECT_FALSE(scrolled.feed("mit"));
}

}  // namespace
}  // namespace opforge
