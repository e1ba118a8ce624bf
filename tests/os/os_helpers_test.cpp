#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "common/limits.h"
#include "common/spawn.h"
#include "os/commands.h"
#include "os/file_tail.h"
#include "os/quoting.h"
#include "support/fake_edge.h"
#include "support/fake_program.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

using test::TempDir;

using test::write_script;

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ShellQuote, EveryTextSurvivesTheShellAsOneWord) {
  const std::vector<std::string> texts = {
      "", "plain", "it's", "'", "''", "a b\tc\nd", "$HOME `id` $(id) \\ \"q\" *?[]", "<dict>&amp;</dict>",
      "end with quote'"};
  for (const auto& t : texts) {
    SpawnOptions o;
    // printf %s adds no line end, so the captured output can be compared byte for byte, even for
    // the text with a line feed inside.
    o.argv = {"/bin/sh", "-c", "printf %s " + shell_quote(t)};
    auto out = run_command(o);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->status, 0);
    EXPECT_EQ(out->out, t);
  }
  // A single quote cannot be escaped inside single quotes, so the quoting closes them, adds \' and
  // opens them again.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

TEST(XmlEscape, ReplacesMarkupButNotSingleQuotes) {
  struct Case {
    std::string in, want;
  };
  // Entities in the input count as plain text: the ampersand of "&lt;" is escaped again, so
  // escaping a text twice changes it twice.
  const std::vector<Case> cases = {
      {"a&b", "a&amp;b"},
      {"<x>", "&lt;x&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"it's", "it's"},
      {"&lt;", "&amp;lt;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_escape(c.in), c.want) << c.in;
}

TEST(RunChecked, FailureTextIsTrimmedDecodedAndCut) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string script;
    bool ok;
    std::string want;
  };
  const std::string long_text(700, 'x');
  // Trimming has to come before cutting: three spaces and 700 x give 600 x, where cutting first
  // would leave 597. The limit counts characters, so 650 two-byte sequences shrink to 600, which
  // is 1200 bytes.
  const std::vector<Case> cases = {
      {"success ignores the error output", "echo noise >&2\nexit 0\n", true, ""},
      {"trimmed at both ends", "printf '\\n  Unit not found.\\t\\n' >&2\nexit 1\n", false, "Unit not found."},
      {"standard output is not the message", "echo out\nexit 3\n", false, ""},
      {"cut to 600 characters after trimming", "printf '   " + long_text + "' >&2\nexit 1\n", false,
       std::string(600, 'x')},
      {"characters, not bytes", "i=0; while [ $i -lt 650 ]; do printf '\\303\\251' >&2; i=$((i+1)); done\nexit 1\n",
       false, [] {
         std::string s;
         for (int i = 0; i < 600; ++i) s += "\xC3\xA9";
         return s;
       }()},
      {"invalid bytes replaced", "printf 'bad \\377 byte' >&2\nexit 1\n", false, "bad \xEF\xBF\xBD byte"},
      {"standard input is empty", "if read line; then echo got >&2; else echo none >&2; fi\nexit 1\n", false,
       "none"},
  };
  for (const auto& c : cases) {
    std::string prog = dir.file("prog");
    write_script(prog, c.script);
    SpawnOptions o;
    o.argv = {prog};
    Status s = run_checked(o);
    EXPECT_EQ(s.ok(), c.ok) << c.name;
    if (!s.ok()) {
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
  }
  SpawnOptions missing;
  // A program that cannot be started prints nothing, yet its failure must carry a message, unlike
  // the exit with status 3 above.
  missing.argv = {dir.file("no-such-program")};
  Status s = run_checked(missing);
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().message().empty());
}

TEST(RunElevated, PassesTheScriptAsAnArgumentAndMapsRefusal) {
  TempDir dir;
  std::string osascript = dir.file("osascript");
  // The fake records its arguments one per line and runs the script like
  // "do shell script" would, failing as the real one does when the user declines.
  write_script(dir.file("osascript"),
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + dir.file("args") +
                   "\n[ -e " + dir.file("decline") + " ] && exit 1\nshift 7\n/bin/sh -c \"$1\"\n");
  std::string script = "printf %s 'it'\\''s <ok> & \"fine\"' > " + dir.file("out");
  ASSERT_TRUE(run_elevated(osascript, script).ok());
  EXPECT_EQ(test::read_file(dir.file("out")), "it's <ok> & \"fine\"");
  // The script arrives as one argument after "--" and is not pasted into the AppleScript source,
  // so it needs no AppleScript escaping. The seven arguments before it are the ones the fake drops
  // with shift 7.
  EXPECT_EQ(test::read_file(dir.file("args")),
            "-e\non run argv\n-e\ndo shell script (item 1 of argv) with administrator privileges\n-e\nend "
            "run\n--\n" + script + "\n");

  write_bytes(dir.file("decline"), "");
  Status declined = run_elevated(osascript, "true");
  ASSERT_FALSE(declined.ok());
  EXPECT_EQ(declined.error().message(), "Administrator approval is required to finish this change.");

  EXPECT_FALSE(run_elevated(dir.file("missing"), "true").ok());
}

// A prompt nobody answers (the fake waits for ever, with a child of its own): the
// call ends at the limit with its own text, and nothing it started is left running.
TEST(RunElevated, AnUnansweredPromptEndsAtTheLimit) {
  using namespace std::chrono_literals;
  TempDir dir;
  std::string osascript = dir.file("osascript");
  write_script(osascript, "sleep 1000 &\necho $! > " + dir.file("sleeper") + "\nwait\n");
  mutable_limits().admin_prompt = 400ms;
  auto start = std::chrono::steady_clock::now();
  Status s = run_elevated(osascript, "true");
  auto took = std::chrono::steady_clock::now() - start;
  mutable_limits() = Limits{};
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), kAdminPromptTimedOutText);
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  pid_t sleeper = std::stoi(test::read_file(dir.file("sleeper")));
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(test::process_gone_within(sleeper, 2)) << "the prompt's child " << sleeper << " still runs";

  // The real limit is two minutes, and an answer within the limit is that answer.
  EXPECT_EQ(limits().admin_prompt, 120s);
  write_script(osascript, "sleep 0.2\nexit 1\n");
  mutable_limits().admin_prompt = 5s;
  Status declined = run_elevated(osascript, "true");
  mutable_limits() = Limits{};
  ASSERT_FALSE(declined.ok());
  EXPECT_EQ(declined.error().message(), kAdminApprovalMessage);
}

TEST(ReadFileTail, KeepsTheLastBytesAndReplacesACutSequence) {
  TempDir dir;
  std::string e = "\xC3\xA9";
  struct Case {
    const char* name;
    std::string content;
    size_t count;
    std::string want;
  };
  // The cut case holds 802 bytes: x, C3 A9 and 799 b. The last 800 start at A9, and that half
  // sequence becomes one replacement character.
  const std::vector<Case> cases = {
      {"short file whole", "Corvantis is already running\n", 800, "Corvantis is already running\n"},
      {"last bytes only", std::string(1000, 'a') + "END", 800, std::string(797, 'a') + "END"},
      {"cut sequence at the start", "x" + e + std::string(799, 'b'), 800, "\xEF\xBF\xBD" + std::string(799, 'b')},
      {"empty file", "", 800, ""},
  };
  for (const auto& c : cases) {
    write_bytes(dir.file("log"), c.content);
    EXPECT_EQ(read_file_tail(dir.file("log"), c.count), c.want) << c.name;
  }
  // A missing file and a directory both read as empty text, so a caller cannot tell them from an
  // empty log.
  EXPECT_EQ(read_file_tail(dir.file("missing"), 800), "");
  EXPECT_EQ(read_file_tail(dir.path(), 800), "");
}

}  // namespace
}  // namespace cv
