/*
 * Checks lossy decoding and strict validation on the same inputs: valid text passes unchanged, and
 * invalid bytes become replacement characters.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

// U+FFFD encoded as UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidRun) {
  struct Case {
    std::string in, want;
    bool valid;
  };
  // A truncated but so far valid prefix counts as one run: F0 9F 98 gives one replacement. Bytes
  // that cannot continue a sequence are replaced singly: ED A0 80 gives three, as A0 may not
  // follow ED.
  const std::vector<Case> cases = {
      {"plain", "plain", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"\x98\x80 cut at the start", kReplacement + kReplacement + " cut at the start", false},
      {"cut at the end \xF0\x9F\x98", "cut at the end " + kReplacement, false},
      {"\xC0\xAF overlong", kReplacement + kReplacement + " overlong", false},
      {"\xED\xA0\x80 surrogate", kReplacement + kReplacement + kReplacement + " surrogate", false},
      {"\xF4\x90\x80\x80 too large", kReplacement + kReplacement + kReplacement + kReplacement + " too large",
       false},
      {"a\xE2\x82z", "a" + kReplacement + "z", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.want) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
  }
}

}  // namespace
}  // namespace cv
