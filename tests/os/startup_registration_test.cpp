/*
 * Runs the launchd and systemd startup registration against temporary directories and fake system
 * programs, then compares the files left behind and the calls recorded. The launchd fixture
 * redirects HOME and the daemon directory and passes the data directory and mode as arguments. The
 * systemd fixture feeds mode, executable and data directory through standard input and names the
 * account through SUDO_UID or PKEXEC_UID. Both change process-wide state such as the environment,
 * which TearDown puts back. The systemd tests have to run as root, since the registration refuses
 * other users.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/spawn.h"
#include "os/launchd_startup.h"
#include "os/systemd_startup.h"
#include "platform/program_table.h"
#include "support/fake_program.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

using test::file_mode;
using test::read_file;
using test::TempDir;

using test::write_script;

// Replaces what the file held before, so tests can use it both to plant a file and to reset one.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// readlink writes no terminating zero, so the length comes from its result. A missing path or one
// that is not a link gives an empty text.
std::string link_target(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// An absent value unsets the variable, which differs from setting it to an empty text; the
// registration tests rely on that difference.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// ---------------------------------------------------------------------------
// launchd

// A temporary home, a data directory whose path needs XML escaping and shell
// quoting, and fake id / osascript / chown programs. The fake osascript runs the
// script as "do shell script" would (the real printf and chmod are used); it
// declines when the file "decline" exists.
class LaunchdRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    // With this strict mask a newly created file gets no group or other permissions, so the mode
    // 0644 expected of the system job must come from the registration's own script.
    saved_mask_ = ::umask(077);
    // The value is copied because the pointer from getenv may no longer be valid after the setenv
    // below.
    saved_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::unsetenv("CORVANTIS_LOCAL_TRANSIENT");
    home_ = dir_.file("home");
    ::mkdir(home_.c_str(), 0700);
    ::setenv("HOME", home_.c_str(), 1);
    // The path is chosen but the directory is not created: the registration has to do that, and
    // the transient test checks that it stays absent.
    data_ = dir_.file("data & <co> it's \"q\"");
    daemons_ = dir_.file("LaunchDaemons");
    ::mkdir(daemons_.c_str(), 0755);
    auto& p = programs_;
    p.id = dir_.file("id");
    p.osascript = dir_.file("osascript");
    p.chown = dir_.file("chown");
    p.printf_program = "/usr/bin/printf";
    p.chmod = "/bin/chmod";
    p.launch_daemons_dir = daemons_;
    // The fake id accepts just -un, pads the name with spaces and exits with 3. The expected job
    // still says alice, so the output must be trimmed and a failing exit status tolerated.
    write_script(p.id, "[ \"$1\" = -un ] || exit 9\nprintf '  alice \\n'\nexit 3\n");
    // The refusal comes before the script is recorded or run. Otherwise the script, the eighth
    // argument, is saved for comparison and then executed, so the system job file really appears.
    write_script(p.osascript, "[ -e " + dir_.file("decline") + " ] && exit 1\nshift 7\nprintf %s \"$1\" > " +
                                  dir_.file("script") + "\nexec /bin/sh -c \"$1\"\n");
    // Logging replaces the real ownership change, which would need root and a wheel group.
    write_script(p.chown, "echo \"$@\" >> " + dir_.file("chown.log") + "\n");
  }
  void TearDown() override {
    ::umask(saved_mask_);
    set_env("HOME", saved_home_);
    ::unsetenv("CORVANTIS_LOCAL_TRANSIENT");
  }

  std::string user_job() const { return home_ + "/Library/LaunchAgents/dev.corvantis.local.plist"; }
  std::string system_job() const { return daemons_ + "/dev.corvantis.local.plist"; }
  std::string command_link() const { return home_ + "/.local/bin/corvantis"; }
  std::string exe() const { return data_ + "/bin/corvantis"; }
  // Works on one character at a time, so the ampersands it adds are not escaped again. The single
  // quote passes unchanged, since it matters to the shell and not to this XML text.
  std::string escaped(const std::string& path) const {
    // What the expected texts below hold for the data directory's characters.
    std::string out;
    for (char c : path) {
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '"') out += "&quot;";
      else out += c;
    }
    return out;
  }
  // A job in the daemon directory runs as root unless it names a user, so the server form adds
  // UserName. Both forms restart the program after an unsuccessful exit, and launchd waits at
  // least ten seconds between starts. The text has no final line end, and comparisons are exact.
  std::string expected_job(bool server) const {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                       "<key>Label</key><string>dev.corvantis.local</string>") +
           (server ? "<key>UserName</key><string>alice</string>" : "") +
           "<key>ProgramArguments</key><array><string>" + escaped(exe()) +
           "</string><string>serve</string><string>--data-dir</string><string>" + escaped(data_) +
           "</string></array><key>RunAtLoad</key><true/><key>KeepAlive</key><dict><key>SuccessfulExit</key>"
           "<false/></dict><key>ThrottleInterval</key><integer>10</integer></dict></plist>";
  }

  TempDir dir_;
  ProgramPaths programs_;
  mode_t saved_mask_ = 0;
  // Empty when HOME was not set at the start, in which case TearDown unsets it again.
  std::optional<std::string> saved_home_;
  std::string home_, data_, daemons_;
};

TEST_F(LaunchdRegistration, DesktopWritesTheUserJobAndTheCommandLink) {
  ASSERT_TRUE(register_launchd_startup(programs_, data_, "desktop").ok());
  EXPECT_EQ(read_file(user_job()), expected_job(false));
  EXPECT_EQ(file_mode(user_job()), 0600);
  // The link leads to the executable inside the data directory, the same path the job starts.
  EXPECT_EQ(link_target(command_link()), exe());
  EXPECT_EQ(file_mode(data_ + "/bin"), 0700);
  EXPECT_TRUE(exists(exe()));
  EXPECT_FALSE(exists(system_job()));
  // The job text names the escaped path, and the one with the unusual characters is
  // really the path of the installed executable.
  EXPECT_NE(expected_job(false).find("data &amp; &lt;co&gt; it's &quot;q&quot;/bin/corvantis"),
            std::string::npos);
}

TEST_F(LaunchdRegistration, ServerInstallsTheSystemJobAndRemovesTheUserJob) {
  // Registering for the desktop first leaves a user job behind, so its removal by the server
  // registration can be seen.
  ASSERT_TRUE(register_launchd_startup(programs_, data_, "desktop").ok());
  ASSERT_TRUE(register_launchd_startup(programs_, data_, "server").ok());
  // The job file with its single quote went through the shell quoting unchanged.
  EXPECT_EQ(read_file(system_job()), expected_job(true));
  EXPECT_EQ(file_mode(system_job()), 0644);
  EXPECT_EQ(read_file(dir_.file("chown.log")), "root:wheel " + system_job() + "\n");
  // Builds the expected shell word by hand rather than with the quoting helper. The job contains
  // "it's" twice, in the executable path and in the data path. Each one grows from 4 to 7
  // characters, so the search goes on 7 characters further.
  std::string quoted = "'" + expected_job(true) + "'";
  for (size_t at = quoted.find("it's"); at != std::string::npos; at = quoted.find("it's", at + 7))
    quoted.replace(at, 4, "it'\\''s");
  // The mask is set first so that the redirection can create a readable file despite the caller's
  // 077. The && chain then stops at the first step that fails, so ownership and mode are not
  // touched when writing failed.
  EXPECT_EQ(read_file(dir_.file("script")), "umask 022; /usr/bin/printf %s " + quoted + " > " + system_job() +
                                                " && " + dir_.file("chown") + " root:wheel " + system_job() +
                                                " && /bin/chmod 644 " + system_job());
  EXPECT_FALSE(exists(user_job()));

  // The way back is refused while the system job exists, and no user job is written, so the two
  // registrations do not end up side by side.
  Status back = register_launchd_startup(programs_, data_, "desktop");
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().message(),
            "Remove the existing system startup registration before switching to desktop mode.");
  EXPECT_FALSE(exists(user_job()));
}

TEST_F(LaunchdRegistration, DecliningTheAdministratorPromptKeepsTheDesktopJob) {
  ASSERT_TRUE(register_launchd_startup(programs_, data_, "desktop").ok());
  // The user job may be removed only after the privileged script has succeeded. Removing it
  // earlier would leave no startup entry when the user declines.
  write_text(dir_.file("decline"), "");
  Status s = register_launchd_startup(programs_, data_, "server");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Administrator approval is required to finish this change.");
  EXPECT_FALSE(exists(system_job()));
  EXPECT_EQ(read_file(user_job()), expected_job(false));
}

TEST_F(LaunchdRegistration, AnExistingCommandLinkIsLeftAlone) {
  ::mkdir((home_ + "/.local").c_str(), 0700);
  ::mkdir((home_ + "/.local/bin").c_str(), 0700);
  // The link points somewhere else on purpose. Registration still succeeds, but a command the user
  // already has at that place is not redirected.
  ASSERT_EQ(::symlink("/elsewhere/corvantis", command_link().c_str()), 0);
  ASSERT_TRUE(register_launchd_startup(programs_, data_, "desktop").ok());
  EXPECT_EQ(link_target(command_link()), "/elsewhere/corvantis");
}

TEST_F(LaunchdRegistration, TransientInstallationsRegisterNothing) {
  ::setenv("CORVANTIS_LOCAL_TRANSIENT", "", 1);
  // The variable is set to an empty text, so its presence counts and not its value. Both modes
  // then report success before creating even the data directory.
  ASSERT_TRUE(register_launchd_startup(programs_, data_, "server").ok());
  ASSERT_TRUE(register_launchd_startup(programs_, data_, "desktop").ok());
  EXPECT_FALSE(exists(data_));
  EXPECT_FALSE(exists(home_ + "/.local"));
  EXPECT_FALSE(exists(home_ + "/Library"));
  EXPECT_FALSE(exists(system_job()));
}

TEST_F(LaunchdRegistration, PathsThatAreNotTextAreRefused) {
  // The byte FF cannot occur in UTF-8, so this path has no faithful form in the job's XML. The
  // refusal comes before the job or the link is written.
  Status s = register_launchd_startup(programs_, dir_.file("data-\xff"), "desktop");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Invalid directory");
  EXPECT_FALSE(exists(user_job()));
  EXPECT_FALSE(exists(command_link()));
}

TEST_F(LaunchdRegistration, AFailingIdProgramStopsTheRegistration) {
  // Unlike the fake that exits with 3, a program that cannot be started at all is an error. The
  // desktop mode needs it too, although its job holds no user name.
  programs_.id = dir_.file("no-such-id");
  EXPECT_FALSE(register_launchd_startup(programs_, data_, "desktop").ok());
  EXPECT_FALSE(exists(user_job()));
}

// ---------------------------------------------------------------------------
// systemd

// The unit directory and systemctl are temporary; systemctl records its
// arguments, and fails with the text of the file "fail" when it exists.
class SystemdRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    units_ = dir_.file("units");
    ::mkdir(units_.c_str(), 0755);
    auto& p = programs_;
    p.systemd_unit_dir = units_;
    p.systemctl = dir_.file("systemctl");
    // The call is logged before the check for "fail", so a failing call shows up in the log as
    // well.
    write_script(p.systemctl, "echo \"$@\" >> " + dir_.file("systemctl.log") + "\nif [ -e " +
                                  dir_.file("fail") + " ]; then cat " + dir_.file("fail") +
                                  " >&2; exit 1; fi\n");
    // Both variables are saved before either is changed. The tests then start as account 1000,
    // whatever started the test program.
    for (const char* v : {"SUDO_UID", "PKEXEC_UID"}) {
      const char* old = std::getenv(v);
      saved_env_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("SUDO_UID", "1000", 1);
    ::unsetenv("PKEXEC_UID");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_env_) set_env(name.c_str(), value);
  }

  // Runs the helper with `input` as its standard input.
  Status run(const std::string& input) {
    // The registration reads descriptor 0 directly, so the input goes through a file opened at its
    // start for each run. The original descriptor is kept as a duplicate and put back afterwards.
    std::string in = dir_.file("stdin");
    write_text(in, input);
    int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    int saved = ::dup(0);
    ::dup2(fd, 0);
    ::close(fd);
    // The status is held back until standard input is restored, so a failed registration leaves
    // the test process in order too.
    Status s = register_systemd_service(programs_);
    ::dup2(saved, 0);
    ::close(saved);
    return s;
  }
  std::string unit() const { return units_ + "/corvantis-local.service"; }
  // The log grows over the runs of one test, so a test that wants the calls of a single run
  // deletes it first. An empty text means that systemctl was not called.
  std::string calls() const { return read_file(dir_.file("systemctl.log")); }

  TempDir dir_;
  ProgramPaths programs_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::string units_;
};

// These paths hold spaces, single quotes and markup characters, which the unit accepts as they are
// inside double quotes. Neither has to exist.
const char* const kExe = "/opt/a&b <c> it's/bin/corvantis";
const char* const kData = "/srv/data 'x' & <y>";

// The first line records the owning account and is what later registrations compare. The same uid
// goes into User=, so the service runs as that account and not as root.
std::string expected_unit(const std::string& uid) {
  return "# Corvantis Local account " + uid +
         "\n[Unit]\nDescription=Corvantis Local\nAfter=network.target docker.service\n[Service]\nUser=" + uid +
         "\nExecStart=\"/opt/a&b <c> it's/bin/corvantis\" serve --data-dir \"/srv/data 'x' & <y>\"\n"
         "Restart=on-failure\nRestartSec=5\n[Install]\nWantedBy=multi-user.target\n";
}

TEST_F(SystemdRegistration, ServerWritesAndEnablesTheUnit) {
  ASSERT_TRUE(run(std::string("server\n") + kExe + "\n" + kData + "\n").ok());
  EXPECT_EQ(read_file(unit()), expected_unit("1000"));
  EXPECT_EQ(file_mode(unit()), 0600);
  // The reload comes first so that systemd knows the new unit when it is enabled. No start is
  // requested.
  EXPECT_EQ(calls(), "daemon-reload\nenable corvantis-local.service\n");

  // Registering again replaces the account's own unit; CRLF lines and no final line
  // end are accepted.
  ASSERT_TRUE(run(std::string("server\r\n") + kExe + "\r\n" + kData).ok());
  EXPECT_EQ(read_file(unit()), expected_unit("1000"));
}

TEST_F(SystemdRegistration, DesktopDisablesAndRemovesTheUnit) {
  ASSERT_TRUE(run(std::string("desktop\n") + kExe + "\n" + kData + "\n").ok());
  EXPECT_EQ(calls(), "daemon-reload\n");  // no unit yet: only the reload
  EXPECT_FALSE(exists(unit()));

  // With a unit of the same account in place, the removal path runs. The log is deleted first, so
  // the calls checked below belong to this run.
  write_text(unit(), expected_unit("1000"));
  ::unlink(dir_.file("systemctl.log").c_str());
  ASSERT_TRUE(run(std::string("desktop\n") + kExe + "\n" + kData + "\n").ok());
  // The service is disabled before the reload, and the unit is gone at the end.
  EXPECT_EQ(calls(), "disable corvantis-local.service\ndaemon-reload\n");
  EXPECT_FALSE(exists(unit()));
}

TEST_F(SystemdRegistration, TheAccountComesFromSudoThenPkexec) {
  struct Case {
    std::optional<std::string> sudo, pkexec;
    std::string want;  // the uid in the unit, or the error message
    bool ok;
  };
  // SUDO_UID wins as soon as it is set, so an empty one is an error even though PKEXEC_UID holds
  // 700. The value is parsed and written anew, which turns "+42" into 42. The largest accepted uid
  // is 4294967295, the top of an unsigned 32-bit number; one more is too large.
  const std::vector<Case> cases = {
      {"501", "700", "501", true},
      {std::nullopt, "700", "700", true},
      {std::nullopt, std::nullopt, "0", true},
      {"+42", std::nullopt, "42", true},
      {"4294967295", std::nullopt, "4294967295", true},
      {"", "700", "cannot parse integer from empty string", false},
      {"+", std::nullopt, "invalid digit found in string", false},
      {"-1", std::nullopt, "invalid digit found in string", false},
      {"12a", std::nullopt, "invalid digit found in string", false},
      {"4294967296", std::nullopt, "number too large to fit in target type", false},
  };
  for (const auto& c : cases) {
    ::unlink(unit().c_str());
    ::unlink(dir_.file("systemctl.log").c_str());
    set_env("SUDO_UID", c.sudo);
    set_env("PKEXEC_UID", c.pkexec);
    Status s = run(std::string("server\n") + kExe + "\n" + kData + "\n");
    ASSERT_EQ(s.ok(), c.ok) << c.want;
    if (c.ok) {
      EXPECT_EQ(read_file(unit()), expected_unit(c.want));
    } else {
      // The account is settled before anything is written, so a bad value leaves neither a unit
      // nor a systemctl call.
      EXPECT_EQ(s.error().message(), c.want);
      EXPECT_FALSE(exists(unit()));
      EXPECT_EQ(calls(), "");
    }
  }
}

TEST_F(SystemdRegistration, InvalidConfigurationsChangeNothing) {
  const std::string exe = kExe, data = kData;
  // The input must be exactly three lines, so even an extra blank one is too many. The mode must
  // match exactly, and paths must be absolute and free of $, %, backslash and double quote, which
  // have a meaning of their own in a unit's command line. One carriage return before a line feed
  // is dropped; a second one, or one at the very end without a line feed, stays in the path and
  // spoils it.
  const std::vector<std::string> inputs = {
      "",
      "server\n" + exe + "\n",
      "server\n" + exe + "\n" + data + "\n\n",
      "server\n" + exe + "\n" + data + "\nextra\n",
      "Server\n" + exe + "\n" + data + "\n",
      "server \n" + exe + "\n" + data + "\n",
      "server\n/opt/$HOME/corvantis\n" + data + "\n",
      "server\n" + exe + "\n/srv/100%\n",
      "server\n" + exe + "\n/srv/a\\b\n",
      "server\n/opt/\"q\"/corvantis\n" + data + "\n",
      "server\nrelative/corvantis\n" + data + "\n",
      "server\n\n" + data + "\n",
      "server\n" + exe + "\r\r\n" + data + "\n",
      "desktop\n" + exe + "\n" + data + "\r",
  };
  // A valid unit of the same account is planted, so a desktop input that was wrongly accepted
  // would visibly remove it.
  write_text(unit(), expected_unit("1000"));
  for (const auto& input : inputs) {
    Status s = run(input);
    ASSERT_FALSE(s.ok()) << input;
    EXPECT_EQ(s.error().message(), "Invalid service configuration") << input;
  }
  EXPECT_EQ(read_file(unit()), expected_unit("1000"));
  EXPECT_EQ(calls(), "");
}

TEST_F(SystemdRegistration, AUnitOfAnotherAccountIsRefusedInBothModes) {
  // The unit belongs to account 1001 while the registration runs for 1000. Server mode must not
  // overwrite it and desktop mode must not delete it.
  const std::string foreign = expected_unit("1001");
  for (const char* mode : {"server", "desktop"}) {
    write_text(unit(), foreign);
    Status s = run(std::string(mode) + "\n" + kExe + "\n" + kData + "\n");
    ASSERT_FALSE(s.ok()) << mode;
    EXPECT_EQ(s.error().message(), "A different installation owns the system startup entry.");
    EXPECT_EQ(read_file(unit()), foreign);
  }
  // "account 10" must not pass for account 100: the mark ends with its line feed.
  ::setenv("SUDO_UID", "10", 1);
  write_text(unit(), expected_unit("100"));
  EXPECT_FALSE(run(std::string("server\n") + kExe + "\n" + kData + "\n").ok());
  EXPECT_EQ(calls(), "");
}

TEST_F(SystemdRegistration, AFailingSystemctlReportsItsTrimmedErrorOutput) {
  // The fake prints this text to its error output and exits with 1.
  write_text(dir_.file("fail"), "\n  Failed to enable unit: Unit file is masked.  \n");
  Status s = run(std::string("server\n") + kExe + "\n" + kData + "\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Failed to enable unit: Unit file is masked.");
  // The reload already fails, so enable is not attempted.
  EXPECT_EQ(calls(), "daemon-reload\n");
  // Nothing is rolled back: the unit written before the reload stays.
  EXPECT_EQ(read_file(unit()), expected_unit("1000"));
}

TEST_F(SystemdRegistration, OnlyRootMayRegister) {
  write_text(unit(), expected_unit("1000"));
  // In a child that gave up root: the refusal comes before standard input is read.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group ids go first, because a process that has given up its root user id may no longer
    // change them. Exit status 2 marks a failure to drop privileges, apart from a wrong result,
    // which gives 1.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    // Called directly and not through run(), so no input is prepared. The child leaves with _exit,
    // which skips the test framework's cleanup and the destructors that belong to the parent.
    Status s = register_systemd_service(programs_);
    ::_exit(!s.ok() && s.error().message() == "Startup registration requires OS administrator privileges." ? 0
                                                                                                          : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status to read, so this has to hold before the next
  // check.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(unit()), expected_unit("1000"));
  EXPECT_EQ(calls(), "");

  // The command line reaches the same refusal through the real executable.
  SpawnOptions o;
  // setpriv drops the user, group and supplementary groups before it starts the executable, which
  // does for a new program what the child above did for itself.
  o.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CORVANTIS_BIN,
            "serve", "--register-startup"};
  // The input is well formed, so the refusal can only be about privileges. The time limit keeps a
  // hanging executable from blocking the tests.
  auto out = run_command(o, "server\n/a\n/b\n", std::chrono::seconds(20));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->status, 1);
  EXPECT_EQ(out->err, "Error: Startup registration requires OS administrator privileges.\n");
}

}  // namespace
}  // namespace cv
