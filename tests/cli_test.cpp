// The command line of the real executable: every message of the argument scan, the
// helper modes' precedence and the error report format.
#include <gtest/gtest.h>

#include "support/service_fixture.h"

namespace cv::test {
namespace {

// Compared byte for byte with standard output, so the closing newline belongs to the expected
// text.
constexpr const char* kUsage =
    "corvantis [open|link|serve|recover] [--data-dir PATH] [--port PORT]\n";
constexpr const char* kVersion = "Corvantis Local 0.1.0\n";

// The table compares the whole of standard error with this, so a second line or a missing newline
// fails the case.
std::string error_line(const std::string& message) { return "Error: " + message + "\n"; }

struct CliCase {
  std::string name;
  std::vector<std::string> args;
  // Added to the shared environment for this run: NAME=value sets a variable, and a bare NAME, as
  // in `base_env`, stands for one the run must not inherit.
  std::vector<std::string> env;
  int status;
  std::string out;
  std::string err;
};

TEST(CommandLine, ArgumentTable) {
  TempDir home;
  // Every run gets a private HOME and no inherited data directory, so nothing can
  // reach the real user's files.
  const std::vector<std::string> base_env = {"HOME=" + home.path(), "CORVANTIS_LOCAL_DATA",
                                             "XDG_DATA_HOME"};
  const std::string unknown = error_line("Unknown argument. Run corvantis --help.");
  // Port 0 is a well-formed number and `relative` a well-formed string, so both get through the
  // argument scan and are refused by the later check of the location as a whole.
  const std::string bad_location = error_line("Use an absolute data directory and a valid port.");
  const std::string invalid_digit = error_line("invalid digit found in string");
  // The rows pin an order of decisions. Arguments are read left to right and the first decisive
  // one wins: `bogus --help` is refused, while `--help` after valid options prints the usage. The
  // runtime and firewall helpers are found at any position, before that reading, hence their
  // errors even after `--version` or `--bogus`; the socket handoff counts only as the first
  // argument. A port is read digit by digit, so 999999x is too large at its fifth digit (99999 >
  // 65535), before the x matters.
  const std::vector<CliCase> cases = {
      {"help", {"--help"}, {}, 0, kUsage, ""},
      {"short help", {"-h"}, {}, 0, kUsage, ""},
      {"version", {"--version"}, {}, 0, kVersion, ""},
      {"version after a command", {"link", "--version"}, {}, 0, kVersion, ""},
      {"help after options", {"serve", "--port", "8080", "--data-dir", "/x", "--help"}, {}, 0, kUsage, ""},
      {"unknown word before help", {"bogus", "--help"}, {}, 1, "", unknown},
      {"data dir with equals sign", {"--data-dir=/x"}, {}, 1, "", unknown},
      {"psn prefix alone", {"-psn"}, {}, 1, "", unknown},
      {"psn argument ignored", {"-psn_0_12345", "--version"}, {}, 0, kVersion, ""},
      {"short psn ignored", {"-psn_", "--version"}, {}, 0, kVersion, ""},
      {"missing port", {"serve", "--port"}, {}, 1, "", error_line("Missing port")},
      {"missing data dir", {"--data-dir"}, {}, 1, "", error_line("Missing data directory")},
      {"empty port", {"--port", ""}, {}, 1, "", error_line("cannot parse integer from empty string")},
      {"plus port accepted", {"--port", "+8080", "--version"}, {}, 0, kVersion, ""},
      {"plus alone", {"--port", "+"}, {}, 1, "", invalid_digit},
      {"minus port", {"--port", "-1"}, {}, 1, "", invalid_digit},
      {"trailing letter", {"--port", "80a"}, {}, 1, "", invalid_digit},
      {"space in port", {"--port", " 80"}, {}, 1, "", invalid_digit},
      {"too large", {"--port", "70000"}, {}, 1, "", error_line("number too large to fit in target type")},
      {"overflow before bad digit", {"--port", "999999x"}, {}, 1, "",
       error_line("number too large to fit in target type")},
      {"max port parses", {"--port", "65535", "--version"}, {}, 0, kVersion, ""},
      {"port zero", {"serve", "--port", "0", "--data-dir", "/tmp/x"}, {}, 1, "", bad_location},
      {"relative data dir", {"serve", "--data-dir", "relative"}, {}, 1, "", bad_location},
      {"empty data dir", {"recover", "--data-dir", ""}, {}, 1, "", bad_location},
      {"https worker checked too", {"--https-worker", "--data-dir", "x"}, {}, 1, "", bad_location},
      {"prepare runtime", {"--prepare-runtime"}, {}, 1, "", error_line("This helper requires Linux.")},
      {"helper before version", {"--version", "--prepare-runtime"}, {}, 1, "",
       error_line("This helper requires Linux.")},
      {"helper after bad args", {"--bogus", "--manage-firewall"}, {}, 1, "",
       error_line("The firewall helper needs OS administrator privileges.")},
      {"prepare before firewall", {"--manage-firewall", "--prepare-runtime"}, {}, 1, "",
       error_line("This helper requires Linux.")},
      {"handoff without id", {"--handoff-https-socket"}, {}, 1, "", error_line("Missing socket ID")},
      {"handoff not first", {"serve", "--handoff-https-socket"}, {}, 1, "", unknown},
      {"empty CORVANTIS_LOCAL_DATA", {"serve", "--data-dir", "/tmp/x"}, {"CORVANTIS_LOCAL_DATA="}, 1,
       "", error_line("The data directory must be absolute")},
      {"relative CORVANTIS_LOCAL_DATA", {"--version"}, {"CORVANTIS_LOCAL_DATA=data"}, 1, "",
       error_line("The data directory must be absolute")},
      {"absolute CORVANTIS_LOCAL_DATA", {"--version"}, {"CORVANTIS_LOCAL_DATA=/nonexistent/x"}, 0,
       kVersion, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = base_env;
    // The case's entries go last because `base_env` already names CORVANTIS_LOCAL_DATA; the rows
    // about that variable need their own setting to be the one in force.
    env.insert(env.end(), c.env.begin(), c.env.end());
    RunResult r = run_corvantis(c.args, env);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// An empty ID is still an argument that was given, so it must fail as a bad ID and not as a
// missing one. The last value has the right length and hyphens and fails only by its final g. The
// exact wording is left open; only the prefix is pinned.
TEST(CommandLine, HandoffIdMustBeUuid) {
  for (std::string id : {"nope", "", "12345678-1234-1234-1234-12345678901g"}) {
    RunResult r = run_corvantis({"--handoff-https-socket", id});
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_EQ(r.err.find("Missing socket ID"), std::string::npos) << r.err;
  }
}

TEST(CommandLine, NothingIsCreatedBeforeServe) {
  // A refused command line leaves the named data directory untouched.
  TempDir base;
  std::string dir = base.file("data");
  // The two refusals come from different stages: port 0 is caught after parsing, `--bogus` during
  // it. The directory must stay absent in both.
  for (std::vector<std::string> args : {std::vector<std::string>{"serve", "--data-dir", dir, "--port", "0"},
                                        std::vector<std::string>{"serve", "--data-dir", dir, "--bogus"}}) {
    RunResult r = run_corvantis(args, {"HOME=" + base.path(), "CORVANTIS_LOCAL_DATA"});
    EXPECT_EQ(r.status, 1);
    // A mode of -1 means that the path doesn't exist; the parent does, so only the program could
    // have made it.
    EXPECT_EQ(file_mode(dir), -1) << "data directory was created";
  }
}

}  // namespace
}  // namespace cv::test
