/*
 * Pins the printed form of an Error chain, and how CV_TRY and context carry a failure out through
 * nested Result functions.
 */
#include <gtest/gtest.h>

#include "common/result.h"

namespace cv {
namespace {

TEST(ErrorReport, FormatsChainAsTheProcessPrintsIt) {
  struct Case {
    std::vector<std::string> chain;
    std::string expected;
  };
  std::vector<Case> cases = {
      {{"Corvantis is already running"}, "Error: Corvantis is already running\n"},
      {{"Corvantis is already running", "Resource temporarily unavailable (os error 11)"},
       "Error: Corvantis is already running\n\nCaused by:\n    Resource temporarily unavailable (os error 11)\n"},
      {{"a", "b", "c"}, "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
  };
  for (const auto& c : cases) {
    Error e(c.chain.back());
    // Chains are listed outermost first, so wrapping runs backwards: for a, b, c the Error starts
    // as c, then gains b, then a. A case needs at least one entry.
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) e = std::move(e).context(*it);
    EXPECT_EQ(format_error_report(e), c.expected);
  }
}

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}

Result<int> doubled(int v) {
  // On failure CV_TRY returns the error from doubled at once, so -1 never reaches the
  // multiplication, while 4 gives 8.
  int x = CV_TRY(parse_positive(v));
  return x * 2;
}

TEST(ResultTest, TryPropagatesErrorsAndValues) {
  EXPECT_EQ(*doubled(4), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not positive");
  auto wrapped = doubled(-1).context("outer");
  EXPECT_EQ(wrapped.error().joined(), "outer: not positive");
}

}  // namespace
}  // namespace cv
