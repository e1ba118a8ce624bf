/*
 * Drives the recover command on a pseudo-terminal and checks its output, exit status, the
 * terminal's echo flag and what the store holds afterwards. The fixture builds an installation in
 * a temporary directory and hands it to uid and gid 65534; each test then adds accounts and takes
 * any reference values before it runs the command. run_on_terminal forks the program and plays the
 * typed answers, while owner_hash and sessions_of open the database directly to compare it with
 * the earlier state. The tests have to start as root, because they give files away and expect the
 * command to switch accounts.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "auth/password.h"
#include "store/data_dir.h"
#include "store/database.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

using test::TempDir;

// The number is repeated as text in the expected Uid and Gid fields and in the setpriv arguments,
// so a change here must be made there too.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct PtyRun {
  // Stays -1 when forkpty fails, which no test expects.
  int status = -1;     // exit status, 128 + signal when killed
  std::string output;  // everything the terminal showed, "\r" removed
  std::string proc_status_at_first_prompt;  // /proc/PID/status while it waited
  bool echo_at_end = false;                 // the terminal's echo flag once it ended
};

// Runs `argv` on a new pseudo-terminal as its controlling terminal, typing each
// answer after the matching prompt has appeared.
PtyRun run_on_terminal(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& answers) {
  PtyRun run;
  int master = -1;
  // The child gets the terminal as stdin, stdout and stderr as well as its controlling terminal,
  // so prompts reach `master` whichever way they are written.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    // The pointers refer to the strings in `argv`, which stay alive until execv replaces the
    // process. execv needs the closing null pointer, and 127 reports that it failed.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  std::string seen;
  // `next` is the answer still to be typed. `searched_from` lies just past the last matched
  // prompt, so text that has been answered is not matched again.
  size_t next = 0, searched_from = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Prompts are looked for before reading, and `continue` comes back here, so two prompts that
    // arrive in one read are both answered without waiting for more output.
    if (next < answers.size()) {
      size_t at = seen.find(answers[next].first, searched_from);
      if (at != std::string::npos) {
        // Must be read before the answer is written: after that the process may go on and end, and
        // its /proc entry would no longer show the state at the prompt.
        if (next == 0) run.proc_status_at_first_prompt = test::read_file("/proc/" + std::to_string(pid) + "/status");
        std::string line = answers[next].second + "\n";
        (void)!::write(master, line.data(), line.size());
        searched_from = at + answers[next].first.size();
        ++next;
        continue;
      }
    }
    // The 30 seconds cover the whole run, not each prompt. A killed run reports 128 + 9 = 137.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    // The 200 ms limit brings the loop back to the deadline check even when the program stays
    // silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child's side has closed
    // Output is collected in one string, so a prompt split over two reads is still found.
    seen.append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // The flags are read through `master`, which therefore has to stay open until after the child
  // has ended. A failed read counts as echo off.
  termios tio{};
  run.echo_at_end = ::tcgetattr(master, &tio) == 0 && (tio.c_lflag & ECHO) != 0;
  ::close(master);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // The terminal sends "\n" as "\r\n"; dropping "\r" lets the tests compare with plain line ends.
  seen.erase(std::remove(seen.begin(), seen.end(), '\r'), seen.end());
  run.output = seen;
  return run;
}

// The leading "\n" ties the name to the start of a line, so the file's very first line cannot be
// found. For "\nUid:\t0\n" the value starts at 0 + 3 + 2 = 5 and is 7 - 0 - 3 - 2 = 2 characters
// long, "\t0", which is trimmed to "0".
std::string proc_field(const std::string& status, const std::string& name) {
  auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) return {};
  auto end = status.find('\n', at + 1);
  std::string v = status.substr(at + name.size() + 2, end - at - name.size() - 2);
  // A value of blanks alone gives npos here, and erasing that many characters leaves an empty
  // string.
  v.erase(0, v.find_first_not_of(" \t"));
  return v;
}

// Works for whichever role is passed, not just the owner. A failed step and a missing row both
// give an empty string.
std::string owner_hash(const std::string& data_dir, const char* role) {
  auto db = open_database(data_dir);
  auto st = db->prepare(std::string("SELECT hash FROM users WHERE role='") + role + "'");
  auto row = st->step();
  return row.ok() && *row ? st->text(0) : std::string();
}

int64_t sessions_of(const std::string& data_dir, const std::string& user) {
  auto db = open_database(data_dir);
  // count(*) gives a row even when nothing matches, so a user without sessions reads as 0.
  auto st = db->prepare("SELECT count(*) FROM sessions WHERE user=?");
  st->bind(1, user);
  (void)st->step();
  return st->integer(0);
}

// Changes the directory and its direct entries, without going deeper. Skipping ".." keeps the
// directory above unchanged, and lchown changes a link itself rather than its target.
void chown_tree(const std::string& dir, uid_t uid, gid_t gid) {
  ::chown(dir.c_str(), uid, gid);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") ::lchown((dir + "/" + n).c_str(), uid, gid);
    }
    ::closedir(d);
  }
}

// An installation owned by the unprivileged account nobody, with an owner and a
// member who each hold a session. The temporary directory above it is opened for
// traversal so that nobody can reach it after the switch.
class Recover : public ::testing::Test {
 protected:
  // The ownership change comes last because the files before it are created under the test's own
  // account.
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0711);
    ASSERT_TRUE(prepare_data_dir(data_).ok());
    ASSERT_TRUE(init_database(data_).ok());
    ASSERT_TRUE(load_or_create_key_file(data_, "instance.key").ok());
    chown_tree(data_, kNobody, kNogroup);
  }
  // The owner gets two sessions so that ending just one of them would be noticed. Ownership is set
  // again at the end because the inserts work on the store as the test's account.
  void add_accounts(bool with_owner) {
    if (with_owner) {
      owner_ = test::insert_user(data_, "Olivia", true);
      owner_token_ = test::insert_session(data_, owner_);
      owner_token2_ = test::insert_session(data_, owner_);
    }
    member_ = test::insert_user(data_, "Max", false);
    member_token_ = test::insert_session(data_, member_);
    chown_tree(data_, kNobody, kNogroup);
  }
  PtyRun recover(const std::string& first, const std::string& second, const std::string& dir = {}) {
    return run_on_terminal({CORVANTIS_BIN, "recover", "--data-dir", dir.empty() ? data_ : dir},
                           {{"New owner password: ", first}, {"Repeat password: ", second}});
  }

  TempDir dir_;
  // Has to be declared after dir_, since members are initialized in that order and this one uses
  // it.
  std::string data_ = dir_.file("data");
  std::string owner_, owner_token_, owner_token2_, member_, member_token_;
};

TEST_F(Recover, SetsTheOwnerPasswordAndEndsOnlyTheOwnerSessions) {
  add_accounts(true);
  const std::string password = "correct horse battery";
  PtyRun run = recover(password, password);
  EXPECT_EQ(run.status, 0) << run.output;
  // Comparing the complete output also catches stray lines and echoed characters.
  EXPECT_EQ(run.output, "New owner password: \nRepeat password: \nPassword changed. Please sign in again.\n");
  EXPECT_EQ(run.output.find(password), std::string::npos) << "the password must not be echoed";
  EXPECT_TRUE(run.echo_at_end);

  // The process had become the directory's account before it asked anything.
  EXPECT_EQ(proc_field(run.proc_status_at_first_prompt, "Uid"), "65534\t65534\t65534\t65534");
  // The four numbers are the real, effective, saved and filesystem ids. All must have changed,
  // because a saved id left at 0 could be taken back.
  EXPECT_EQ(proc_field(run.proc_status_at_first_prompt, "Gid"), "65534\t65534\t65534\t65534");
  // A missing field would also read as empty; the Uid and Gid checks above show that the status
  // was really captured.
  EXPECT_EQ(proc_field(run.proc_status_at_first_prompt, "Groups"), "");

  EXPECT_TRUE(verify_password_blocking(owner_hash(data_, "owner"), password));
  EXPECT_EQ(sessions_of(data_, owner_), 0);
  EXPECT_EQ(sessions_of(data_, member_), 1);
  // Everything in the directory still belongs to its account (no root-owned store
  // file was created by the recovery).
  if (DIR* d = ::opendir(data_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      ::lstat((data_ + "/" + e->d_name).c_str(), &st);
      // ".." is the temporary directory, which was never handed over; "." is checked.
      if (std::string(e->d_name) != "..") {
        EXPECT_EQ(st.st_uid, kNobody) << e->d_name;
      }
    }
    ::closedir(d);
  }

  // Served again: the owner's old tokens answer 401, the member's still works.
  chown_tree(data_, 0, 0);
  test::Service::Options o;
  o.data_dir = data_;
  auto svc = test::Service::start(o);
  ASSERT_TRUE(svc);
  for (const auto& token : {owner_token_, owner_token2_})
    EXPECT_EQ(svc->request("GET", "/api/overview", {}, {{"authorization", "Bearer " + token}}).status, 401);
  auto member = svc->request("GET", "/api/overview", {}, {{"authorization", "Bearer " + member_token_}});
  EXPECT_EQ(member.status, 200) << member.body;
}

TEST_F(Recover, RefusalsLeaveTheStoreUnchanged) {
  struct Case {
    const char* name;
    std::string first, second, message;
  };
  // The first pair is 21 bytes long, so only the differing last letter can refuse it. The others
  // sit just outside the limits, at 11 and 257 bytes.
  const std::vector<Case> cases = {
      {"entries differ", "correct horse battery", "correct horse batterY", "The passwords differ"},
      {"too short", "elevenbytes", "elevenbytes", "Use a password between 12 and 256 bytes."},
      {"too long", std::string(257, 'p'), std::string(257, 'p'), "Use a password between 12 and 256 bytes."},
  };
  add_accounts(true);
  const std::string before = owner_hash(data_, "owner");
  // The cases share one store, so each relies on the one before having changed nothing.
  for (const auto& c : cases) {
    PtyRun run = recover(c.first, c.second);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.output, "New owner password: \nRepeat password: \nError: " + c.message + "\n") << c.name;
    EXPECT_EQ(owner_hash(data_, "owner"), before) << c.name;
    EXPECT_EQ(sessions_of(data_, owner_), 2) << c.name;
  }
}

TEST_F(Recover, InterruptingThePromptGivesTheEchoBack) {
  add_accounts(true);
  const std::string before = owner_hash(data_, "owner");
  // "\x03" is Ctrl-C, which the terminal turns into SIGINT while the line is still unfinished.
  PtyRun run = run_on_terminal({CORVANTIS_BIN, "recover", "--data-dir", data_},
                               {{"New owner password: ", "secret\x03"}});
  // 128 + 2 = 130.
  EXPECT_EQ(run.status, 128 + SIGINT) << run.output;
  EXPECT_TRUE(run.echo_at_end);
  EXPECT_EQ(run.output.find("secret"), std::string::npos) << run.output;
  EXPECT_EQ(owner_hash(data_, "owner"), before);
}

TEST_F(Recover, AnInstallationWithoutOwnerIsRefused) {
  add_accounts(false);
  // Despite the helper's name this reads the member's hash, to show that the password did not land
  // on another account.
  const std::string member_hash = owner_hash(data_, "member");
  PtyRun run = recover("correct horse battery", "correct horse battery");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "New owner password: \nRepeat password: \nError: No owner in this installation\n");
  EXPECT_EQ(owner_hash(data_, "member"), member_hash);
  EXPECT_EQ(sessions_of(data_, member_), 1);
}

TEST_F(Recover, RefusedBeforeAskingWithoutRootOrForALinkedDirectory) {
  add_accounts(true);
  const std::string before = owner_hash(data_, "owner");
  // The link leads to a valid installation, so the refusal can only come from the link itself.
  std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(data_.c_str(), link.c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"not root",
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CORVANTIS_BIN, "recover",
        "--data-dir", data_},
       "Error: Run recovery with sudo and the installation's --data-dir.\n"},
      {"symbolic link", {CORVANTIS_BIN, "recover", "--data-dir", link}, "Error: Invalid installation directory\n"},
      {"missing directory", {CORVANTIS_BIN, "recover", "--data-dir", dir_.file("none")},
       ""},
  };
  for (const auto& c : cases) {
    // The text is the common ending of both prompts, so an unexpected one would be answered and
    // show up in the output.
    PtyRun run = run_on_terminal(c.argv, {{"password: ", "correct horse battery"}});
    EXPECT_EQ(run.status, 1) << c.name;
    // rfind at position 0 looks only at the start, which makes it a prefix check.
    if (std::string(c.name) == "missing directory") {
      // The system's own words; only the absence of a prompt matters here.
      EXPECT_EQ(run.output.rfind("Error: ", 0), 0u) << run.output;
      EXPECT_EQ(run.output.find("password"), std::string::npos) << run.output;
    } else {
      EXPECT_EQ(run.output, c.output) << c.name;
    }
  }
  EXPECT_EQ(owner_hash(data_, "owner"), before);
  EXPECT_EQ(sessions_of(data_, owner_), 2);
}

}  // namespace
}  // namespace cv
