/*
 * Tests secret masking. secrets_in_environment keeps variables whose names mark them as secret and
 * whose values are long enough, listing a shared value once. SecretMasker replaces each occurrence
 * of those values with asterisks of the same length in a stream fed in any piece sizes, and counts
 * the matches per secret. finish() must follow the last push to get any output still pending.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opforge/upload/secret_masking.hpp"

namespace opforge {
namespace {

// Feeds `text` in pieces of `piece` bytes and returns what comes out.
std::string mask_in_pieces(SecretMasker& masker, const std::string& text, std::size_t piece) {
  std::string out;
  // The last piece may be shorter than piece, since substr clips at the end of the text.
  for (std::size_t at = 0; at < text.size(); at += piece) out += masker.push(std::string_view(text).substr(at, piece));
  out += masker.finish();
  return out;
}

TEST(SecretMasking, OnlyLongValuesOfSecretNamedVariables) {
  // "short" is too short, PATH has no secret word in its name and EMPTY_TOKEN is empty.
  // db_password sorts last because lowercase letters follow uppercase in byte order.
  const EnvironmentMap environment = {
      {"OPENAI_API_KEY", "sk-abcdefgh"}, {"GH_TOKEN", "ghp_12345678"},     {"db_password", "hunter2hunter2"},
      {"MY_SECRET", "short"},            {"PATH", "/usr/bin:/usr/local"}, {"COPY_OF_KEY_TOKEN", "sk-abcdefgh"},
      {"EMPTY_TOKEN", ""},
  };
  std::vector<std::string> names;
  for (const auto& secret : secrets_in_environment(environment)) names.push_back(secret.variable);
  // Sorted by name; the value shared with OPENAI_API_KEY is listed once.
  EXPECT_EQ(names, (std::vector<std::string>{"COPY_OF_KEY_TOKEN", "GH_TOKEN", "db_password"}));
}

TEST(SecretMasking, MasksEveryOccurrenceAtAnyPieceBoundaryKeepingTheSize) {
  const std::vector<SecretValue> secrets = {{"A_TOKEN", "tok-12345678"}, {"B_PASSWORD", "pw-abcdefghijkl"}};
  const std::string text =
      "start tok-12345678 middle pw-abcdefghijkl tok-12345678tok-12345678 end tok-1234567 pw-abcdefghijk";
  const std::string expected =
      "start ************ middle *************** ************************ end tok-1234567 pw-abcdefghijk";
  // Sizes 11, 12 and 13 sit around the 12-byte length of tok-12345678, so matches start on, end on
  // and straddle piece edges. The one-byte-short near misses must stay unmasked.
  for (const std::size_t piece : {1UL, 2UL, 5UL, 11UL, 12UL, 13UL, 64UL, 4096UL}) {
    SecretMasker masker(secrets);
    EXPECT_EQ(mask_in_pieces(masker, text, piece), expected) << piece;
    // The first token plus the two back to back give A_TOKEN a count of 3.
    EXPECT_EQ(masker.counts(), (std::vector<std::size_t>{3, 1})) << piece;
  }
}

TEST(SecretMasking, OverlappingOccurrencesAreAllMaskedAndCounted) {
  // In "xabababababa-zx", X_TOKEN matches at offsets 1 and 3 and Y_SECRET at offset 4. Together
  // they cover offsets 1 through 13, which is 13 asterisks.
  const std::vector<SecretValue> secrets = {{"X_TOKEN", "abababab"}, {"Y_SECRET", "babababa-z"}};
  for (const std::size_t piece : {1UL, 3UL, 100UL}) {
    SecretMasker masker(secrets);
    EXPECT_EQ(mask_in_pieces(masker, "xabababababa-zx", piece), "x*************x") << piece;
    EXPECT_EQ(masker.counts(), (std::vector<std::size_t>{2, 1})) << piece;
  }
}

TEST(SecretMasking, NoSecretsPassesBytesThrough) {
  // With no secrets nothing is held back: push returns its input at once and finish returns
  // nothing.
  const std::vector<SecretValue> none;
  SecretMasker masker(none);
  EXPECT_EQ(masker.push("unchanged"), "unchanged");
  EXPECT_EQ(masker.finish(), "");
}

}  // namespace
}  // namespace opforge
