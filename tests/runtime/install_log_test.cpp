/*
 * Runs real /bin/sh children through run_logged_install_command and checks both what ends up in
 * install.log and what the returned Status says. The fixture gives each test its own Runtime and
 * temporary directory, which is also the log directory. run() blocks until the coroutine has
 * finished, so a test can read the log or files made by the child right after it returns. The
 * tests cover stream order, the log tail quoted in an error, setting aside a large log, standard
 * input, the environment, and failures that occur before the command starts.
 */
#include "runtime/install_log.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/service_fixture.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

using test::read_file;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// child gets to use it.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

OutsideCommand shell(const std::string& script) { return {"/bin/sh", {"-c", script}, {}}; }

class InstallLogTest : public ::testing::Test {
 protected:
  // A child may leave before reading all of its input; the service ignores SIGPIPE,
  // and so must this process.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  // Starts the coroutine on the runtime's executor and blocks the test thread on its future, which
  // relies on the runtime having threads of its own to drive the work.
  Status run(OutsideCommand command, std::optional<std::string> input = std::nullopt) {
    return asio::co_spawn(rt.executor(),
                          run_logged_install_command(std::move(command), dir.path(), std::move(input)),
                          asio::use_future)
        .get();
  }
  std::string log() const { return read_file(dir.file("install.log")); }

  Runtime rt;
  test::TempDir dir;
};

TEST_F(InstallLogTest, BothStreamsLandInTheLogInOrder) {
  write_file(dir.file("install.log"), "earlier run\n");
  auto s = run(shell("echo one; echo two >&2; echo three"));
  ASSERT_TRUE(s) << s.error().joined();
  EXPECT_EQ(log(), "earlier run\none\ntwo\nthree\n");
}

TEST_F(InstallLogTest, FailureCarriesTheScriptsLastLine) {
  auto s = run(shell("echo working; echo 'Free at least 4 GiB on the workload disk.'; exit 1"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "Installation stopped. working\nFree at least 4 GiB on the workload disk.\n");
}

TEST_F(InstallLogTest, FailureCarriesExactlyTheLast1600Bytes) {
  std::string before;
  for (int i = 0; i < 300; ++i) before += "line " + std::to_string(i) + "\n";
  write_file(dir.file("install.log"), before);
  auto s = run(shell("echo last words; kill -9 $$"));  // a death by signal fails too
  ASSERT_FALSE(s);
  std::string full = log();
  ASSERT_GT(full.size(), 1600u);
  EXPECT_EQ(s.error().message(), "Installation stopped. " + full.substr(full.size() - 1600));
}

TEST_F(InstallLogTest, LogIsSetAsideOnlyWhenOverTwoMillionBytes) {
  struct Case {
    size_t size;
    bool rotated;
  };
  // The limit is exclusive: a log of exactly 2,000,000 bytes is appended to, and one more byte
  // causes it to be set aside.
  for (Case c : std::vector<Case>{{2'000'000, false}, {2'000'001, true}}) {
    SCOPED_TRACE(c.size);
    fs::remove(dir.file("install.log"));
    // A marker in the older file shows both outcomes: it survives when nothing is set aside and is
    // replaced when the log is.
    write_file(dir.file("install.previous.log"), "an older previous log");
    write_file(dir.file("install.log"), std::string(c.size, 'a'));
    auto s = run(shell("echo fresh"));
    ASSERT_TRUE(s) << s.error().joined();
    if (c.rotated) {
      EXPECT_EQ(log(), "fresh\n");
      EXPECT_EQ(fs::file_size(dir.file("install.previous.log")), c.size);
    } else {
      // The six extra bytes are "fresh\n", appended to the existing log.
      EXPECT_EQ(log().size(), c.size + 6);
      EXPECT_EQ(read_file(dir.file("install.previous.log")), "an older previous log");
    }
  }
}

TEST_F(InstallLogTest, StandardInputIsFedOrEmpty) {
  // Without input the child sees the end of its input at once, never ours.
  auto s = run(shell("if read -r line; then echo got; else echo eof; fi"));
  ASSERT_TRUE(s) << s.error().joined();
  EXPECT_EQ(log(), "eof\n");

  // A large input arrives whole (more than a pipe buffer holds).
  std::string input;
  // This comes to 5,888,890 bytes, so the input has to be fed while the child is reading. The
  // numbered lines make lost or reordered pieces show up in the comparison.
  for (int i = 0; i < 200000; ++i) input += "credential-and-archive-" + std::to_string(i) + "\n";
  s = run(shell("cat > '" + dir.file("received") + "'"), input);
  ASSERT_TRUE(s) << s.error().joined();
  EXPECT_EQ(read_file(dir.file("received")), input);

  // A child that leaves without reading its input still succeeds.
  s = run(shell("exit 0"), std::string(8 << 20, 'x'));
  // Eight MiB do not fit in a pipe, so the write breaks off when the child exits. With SIGPIPE
  // ignored that is just an error code, and the exit status 0 decides the result.
  ASSERT_TRUE(s) << s.error().joined();
}

TEST_F(InstallLogTest, EnvironmentIsSetOnTopOfOurs) {
  ::setenv("CORVANTIS_TEST_INHERITED", "kept", 1);
  OutsideCommand c =
      shell("echo \"$LIMA_HOME $LIMA_SSH_PORT_FORWARDER $PATH $CORVANTIS_TEST_INHERITED\"");
  // PATH replaces the inherited value instead of being joined to it, while the variable set with
  // setenv above still reaches the child.
  c.env = {{"LIMA_HOME", "/lima home"},
           {"LIMA_SSH_PORT_FORWARDER", "false"},
           {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin"}};
  auto s = run(c);
  ASSERT_TRUE(s) << s.error().joined();
  EXPECT_EQ(log(), "/lima home false /usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin kept\n");
}

// A log that cannot be set aside or opened stops the call before the command runs.
TEST_F(InstallLogTest, UnusableLogStopsBeforeTheCommand) {
  write_file(dir.file("install.log"), std::string(2'000'001, 'a'));
  // A directory with something in it cannot be replaced by renaming a file onto it, so setting the
  // oversized log aside fails.
  fs::create_directories(dir.file("install.previous.log/occupied"));
  auto s = run(shell("touch '" + dir.file("ran") + "'"));
  ASSERT_FALSE(s);
  EXPECT_FALSE(fs::exists(dir.file("ran")));

  fs::remove_all(dir.file("install.previous.log"));
  fs::remove(dir.file("install.log"));
  // Now a directory sits where the log belongs, so opening the log for writing fails. The missing
  // "ran" file shows again that the command was not started.
  fs::create_directories(dir.file("install.log"));
  s = run(shell("touch '" + dir.file("ran") + "'"));
  ASSERT_FALSE(s);
  EXPECT_FALSE(fs::exists(dir.file("ran")));
}

TEST_F(InstallLogTest, MissingProgramFailsWithoutWritingToTheLog) {
  auto s = run({dir.file("no-such-limactl"), {"start"}, {}});
  ASSERT_FALSE(s);
  // rfind with position 0 tests for a prefix: a program that could not be started must not be
  // reported with the text used for an installation that ran and stopped.
  EXPECT_EQ(s.error().message().rfind(kInstallStoppedPrefix, 0), std::string::npos);
  EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace cv
