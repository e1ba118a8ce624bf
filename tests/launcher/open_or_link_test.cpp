/*
 * Tests how a user gets to the dashboard: the `link` and `open` commands run as child processes,
 * and open_dashboard and redirect_page called in process. The child-process tests judge a run by
 * its exit status, its output, the files left in the data directory and the `serve` processes
 * found through /proc. The fixture gives a test its own data directory and port, and its teardown
 * kills the services, which would otherwise outlive the test. Scripted HTTP servers play a foreign
 * or broken service on the port. The in-process tests change limits and environment variables of
 * the whole test process, so their fixture saves these first and puts them back afterwards.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "common/limits.h"
#include "common/spawn.h"
#include "launcher/open_dashboard.h"
#include "host_factory.h"
#include "store/data_dir.h"
#include "support/scripted_http_server.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

using test::file_mode;
using test::read_file;
using test::run_corvantis;
using test::TempDir;

// A directory that is missing or cannot be opened gives an empty set, the same as an empty one.
// "." and ".." are dropped so that a caller can compare the set with the exact contents it
// expects.
std::set<std::string> list_dir(const std::string& path) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

// When stat fails the zeroed struct is returned, so an inode number of 0 means that nothing is at
// the path. The tests that expect no installation rely on this.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

// The `serve` processes started for `data_dir` (they live in their own process
// group and outlive the launcher, so the test finds them by their command line).
std::vector<pid_t> services_of(const std::string& data_dir) {
  std::vector<pid_t> pids;
  for (const auto& name : list_dir("/proc")) {
    // Process directories in /proc have purely numeric names; the rest is skipped, which also
    // keeps std::stoi below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file("/proc/" + name + "/cmdline");
    std::vector<std::string> args;
    std::stringstream ss(cmdline);
    // The kernel separates the arguments in cmdline with NUL bytes, so an argument containing
    // spaces stays whole.
    for (std::string a; std::getline(ss, a, '\0');) args.push_back(a);
    // args[0], the program's path, is not compared. The exact match on the data directory keeps
    // one test from killing the services of another; further arguments such as the port may
    // follow.
    if (args.size() >= 4 && args[1] == "serve" && args[2] == "--data-dir" && args[3] == data_dir)
      pids.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return pids;
}

// SIGKILL takes effect after kill returns, so this polls until the processes are gone, for at most
// 100 x 20 ms = 2 s. A zombie counts as gone, since its cmdline reads empty.
void stop_services(const std::string& data_dir) {
  for (pid_t pid : services_of(data_dir)) ::kill(pid, SIGKILL);
  for (int i = 0; i < 100 && !services_of(data_dir).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A data directory (not yet created) and a dashboard port for one test; every
// service started for it is killed at the end.
class Launcher : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the services are killed while dir_ still exists.
  void TearDown() override { stop_services(data_); }
  std::vector<std::string> args(const std::string& command) const {
    return {command, "--data-dir", data_, "--port", std::to_string(port_)};
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::string data_ = dir_.file("data");
  uint16_t port_ = test::free_port();
};

TEST_F(Launcher, LinkStartsTheServiceOnceAndPrintsTheSetupLink) {
  auto first = run_corvantis(args("link"));
  ASSERT_EQ(first.status, 0) << first.err;
  // The key can be read only after the run, because the data directory does not exist before it.
  std::string key = read_file(data_ + "/setup.key");
  ASSERT_EQ(key.size(), 64u);
  EXPECT_TRUE(is_hex(key));
  EXPECT_EQ(first.out, base() + "#setup=" + key + "\n");
  EXPECT_EQ(first.err, "");

  // bin holds the copy alone (no temporary left), private, with the source's bits.
  EXPECT_EQ(file_mode(data_ + "/bin"), 0700);
  EXPECT_EQ(list_dir(data_ + "/bin"), std::set<std::string>{"corvantis"});
  struct stat installed = stat_of(data_ + "/bin/corvantis");
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(installed.st_mode & 07777, stat_of(CORVANTIS_BIN).st_mode & 07777);
  EXPECT_EQ(read_file(data_ + "/bin/corvantis"), read_file(CORVANTIS_BIN));
  EXPECT_EQ(file_mode(data_ + "/controller.log"), 0600);
  ASSERT_EQ(services_of(data_).size(), 1u);

  // The running service is proven at once: nothing is copied or started again.
  auto second = run_corvantis(args("link"));
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  struct stat again = stat_of(data_ + "/bin/corvantis");
  // Replacing the file through a rename would change its inode, and rewriting it in place would
  // change its time. Both staying the same shows that it was left alone.
  EXPECT_EQ(again.st_ino, installed.st_ino);
  EXPECT_EQ(again.st_mtim.tv_nsec, installed.st_mtim.tv_nsec);
  EXPECT_EQ(services_of(data_).size(), 1u);

  // Once an owner exists the link carries no setup key.
  test::insert_user(data_, "owner", true);
  auto owned = run_corvantis(args("link"));
  ASSERT_EQ(owned.status, 0) << owned.err;
  EXPECT_EQ(owned.out, base() + "\n");

  // The installed copy starting the service itself copies nothing.
  stop_services(data_);
  test::RunResult self;
  {
    SpawnOptions o;
    // The copy in the data directory is run by its own path, so here the source and the target of
    // an installation are the same file.
    o.argv = {data_ + "/bin/corvantis", "link", "--data-dir", data_, "--port", std::to_string(port_)};
    auto out = run_command(o, {}, std::chrono::seconds(20));
    ASSERT_TRUE(out.ok());
    self.status = out->status;
    self.out = out->out;
    self.err = out->err;
  }
  ASSERT_EQ(self.status, 0) << self.err;
  EXPECT_EQ(self.out, base() + "\n");
  // The service had to be started afresh, yet the file is still the one that the first run
  // installed.
  EXPECT_EQ(stat_of(data_ + "/bin/corvantis").st_ino, installed.st_ino);
  EXPECT_EQ(services_of(data_).size(), 1u);
}

TEST_F(Launcher, OpenOnLinuxPrintsTheTunnelInstructions) {
  struct Case {
    std::vector<std::string> env;
    // An empty destination stands for bob at this machine's host name, which is known only at run
    // time.
    std::string destination;
  };
  const std::vector<Case> cases = {
      {{"SSH_CONNECTION=10.0.0.9 51000 10.0.0.5 22", "USER=alice", "CORVANTIS_HEADLESS"}, "alice@10.0.0.5"},
      {{"CORVANTIS_HEADLESS=", "SSH_CONNECTION", "USER", "USERNAME=bob"}, ""},
      // No opener on Linux: the instructions are what the user sees.
      {{"CORVANTIS_HEADLESS", "SSH_CONNECTION=1.1.1.1 1 192.0.2.4 22", "USER", "USERNAME"}, "user@192.0.2.4"},
  };
  // One byte is held back so that a truncated name still ends in a zero.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  for (auto c : cases) {
    if (c.destination.empty()) c.destination = std::string("bob@") + host;
    auto r = run_corvantis(args("open"), c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    // Read after the run, since the first case is what creates the key. The later cases meet the
    // same data directory and the service already started for it.
    std::string link = base() + "#setup=" + read_file(data_ + "/setup.key");
    std::string p = std::to_string(port_);
    EXPECT_EQ(r.out, "From your computer, run:\n  ssh -N -L " + p + ":127.0.0.1:" + p + " " + c.destination +
                         "\nThen open this private link:\n" + link + "\n");
  }
}

TEST_F(Launcher, AForeignServerOnThePortIsRefusedAtOnce) {
  struct Case {
    int status;
    std::string body;
  };
  // The 64 letters have the length and alphabet of a hex HMAC-SHA256, so the second case shows
  // that a proof is checked by value and not by its shape.
  const std::vector<Case> cases = {{404, "Not Found"}, {200, std::string(64, 'a')}, {500, ""}};
  for (const auto& c : cases) {
    test::ScriptedHttpServer server([&](const test::ScriptedRequest&) {
      test::ScriptedResponse r;
      r.status = c.status;
      r.body = c.body;
      return r;
    });
    // An installation whose instance key is present, so the first attempt asks.
    ASSERT_TRUE(prepare_data_dir(data_).ok());
    ASSERT_TRUE(load_or_create_key_file(data_, "instance.key").ok());
    auto r = run_corvantis({"link", "--data-dir", data_, "--port", std::to_string(server.port())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Another application is using this installation's dashboard port.\n");
    EXPECT_EQ(r.out, "");
    // A single request means that the wrong answer was final and was not retried.
    ASSERT_EQ(server.request_count(), 1u);
    std::string target = server.requests()[0].target;
    EXPECT_EQ(target.rfind("/instance/", 0), 0u) << target;
    // What follows the prefix is a 64-character challenge; the right answer to it is its HMAC
    // under the instance key.
    EXPECT_EQ(target.size(), std::string("/instance/").size() + 64);
    EXPECT_FALSE(stat_of(data_ + "/bin").st_ino) << "nothing may be installed";
    EXPECT_TRUE(services_of(data_).empty());
  }
}

TEST_F(Launcher, AReplyWhoseBodyBreaksIsAMismatchNotAFailedAttempt) {
  ASSERT_TRUE(prepare_data_dir(data_).ok());
  ASSERT_TRUE(load_or_create_key_file(data_, "instance.key").ok());
  std::string key = read_file(data_ + "/instance.key");
  // The body is the right proof, so only its broken delivery can refuse it.
  auto proof = [&key](const test::ScriptedRequest& req) {
    // Only the part after "/instance/" is signed, not the whole target.
    return hmac_sha256_hex(key, req.target.substr(std::string("/instance/").size()));
  };
  struct Case {
    std::string name;
    std::function<void(test::ScriptedResponse&)> shape;
  };
  // The proof is 64 characters long. A cut after 10 therefore loses 54 of them, and the case one
  // byte short sends all 64 but announces 65, so the client has the full proof in hand and must
  // still refuse it.
  const std::vector<Case> cases = {
      {"closed before the body", [](auto& r) { r.cut_after = 0; }},
      {"closed inside the body", [](auto& r) { r.cut_after = 10; }},
      {"closed one byte short", [](auto& r) { r.content_length = r.body.size() + 1; }},
      {"reset inside the body", [](auto& r) { r.cut_after = 10; r.reset_at_cut = true; }},
      {"chunked body cut", [](auto& r) { r.chunked = true; r.cut_after = 32; }},
      {"body later than the time limit", [](auto& r) { r.delay_before_body = std::chrono::milliseconds(1500); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedHttpServer server([&](const test::ScriptedRequest& req) {
      test::ScriptedResponse r;
      r.body = proof(req);
      c.shape(r);
      return r;
    });
    auto r = run_corvantis({"link", "--data-dir", data_, "--port", std::to_string(server.port())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Another application is using this installation's dashboard port.\n");
    EXPECT_EQ(r.out, "");
    // A broken body counts as an answer from the wrong server, so no second attempt may follow.
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_FALSE(stat_of(data_ + "/bin").st_ino) << "nothing may be installed";
    EXPECT_TRUE(services_of(data_).empty());
  }
}

TEST_F(Launcher, AServiceThatStopsAtOnceEndsTheWaitWithTheLogTail) {
  ASSERT_TRUE(prepare_data_dir(data_).ok());
  // More than 800 bytes already in the log: only the end is shown.
  std::ofstream(data_ + "/controller.log") << std::string(3000, 'z') << "\n";
  // The test takes the service's lock itself, so the service that the launcher starts finds it
  // held and stops at once. O_CLOEXEC keeps the descriptor out of the launcher and its service,
  // which would otherwise share the lock.
  int lock = ::open((data_ + "/service.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // LOCK_NB makes a lock that is already taken fail the test instead of hanging it.
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  auto start = std::chrono::steady_clock::now();
  auto r = run_corvantis(args("link"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(lock);

  EXPECT_EQ(r.status, 1);
  const std::string prefix = "Error: The dashboard did not start. ";
  ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  // Read after the run, so it holds the 3001 bytes of filler and then what the service appended.
  std::string log = read_file(data_ + "/controller.log");
  ASSERT_GT(log.size(), 800u);
  // The tail is exactly the last 800 bytes, so it begins in the middle of the filler, with one
  // newline added at its end.
  EXPECT_EQ(r.err, prefix + log.substr(log.size() - 800) + "\n");
  // Shows that the tail reaches the new service's own message and is not just old log text.
  EXPECT_NE(r.err.find("Corvantis is already running"), std::string::npos) << r.err;
  // Noticed from the fifth attempt on (about half a second), far from the 7 s of
  // all attempts; the margin allows for a loaded machine.
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

// ---------------------------------------------------------------------------
// open_dashboard in process: the headless table and the macOS browser branch.

class OpenDashboard : public ::testing::Test {
 protected:
  // Limits and environment belong to the whole process, so both are saved before they are changed.
  // An unset variable is saved as nullopt, apart from an empty one, because CORVANTIS_HEADLESS
  // counts even when its value is empty.
  void SetUp() override {
    saved_limits_ = limits();
    for (const char* v : {"SSH_CONNECTION", "CORVANTIS_HEADLESS", "USER", "USERNAME"}) {
      const char* old = std::getenv(v);
      saved_env_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    mutable_limits().browser_page_grace = std::chrono::milliseconds(50);
    ASSERT_TRUE(prepare_data_dir(data_).ok());
  }
  void TearDown() override {
    mutable_limits() = saved_limits_;
    for (auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // The platform is built anew on each call, so a test may change host_ and options_ between two
  // calls.
  std::string open(const std::string& link, uint16_t port) {
    std::ostringstream out;
    open_dashboard(*make_platform(host_, options_), data_, link, port, out);
    return out.str();
  }
  // Matches ".html" anywhere in the name, so a leftover with a further suffix is found too.
  std::set<std::string> pages() {
    std::set<std::string> found;
    for (const auto& n : list_dir(data_))
      if (n.find(".html") != std::string::npos) found.insert(n);
    return found;
  }

  TempDir dir_;
  std::string data_ = dir_.file("data");
  PlatformOptions options_;
  HostKind host_ = HostKind::kLinux;
  Limits saved_limits_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(OpenDashboard, HeadlessInstructionsFollowTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    HostKind host;
    std::string destination;  // "{host}" stands for the machine's host name
  };
  const std::vector<Case> cases = {
      {"ssh session", {{"SSH_CONNECTION", "10.0.0.9 50022 10.0.0.5 22"}, {"USER", "alice"}}, HostKind::kMacos,
       "alice@10.0.0.5"},
      {"ssh session, USERNAME only", {{"SSH_CONNECTION", "10.0.0.9 50022 10.0.0.6 22"}, {"USERNAME", "bob"}},
       HostKind::kMacos, "bob@10.0.0.6"},
      {"USER before USERNAME", {{"SSH_CONNECTION", "a b c d"}, {"USER", "u1"}, {"USERNAME", "u2"}},
       HostKind::kMacos, "u1@c"},
      {"headless, no user", {{"CORVANTIS_HEADLESS", ""}}, HostKind::kMacos, "user@{host}"},
      {"short connection", {{"SSH_CONNECTION", "10.0.0.9 50022"}, {"USER", "carol"}}, HostKind::kMacos,
       "carol@{host}"},
      {"linux desktop", {{"USER", "dave"}}, HostKind::kLinux, "dave@{host}"},
  };
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  options_.table.programs.open = dir_.file("must-not-run");
  for (const auto& c : cases) {
    // Clears what the case before has set; a left-over SSH_CONNECTION would decide the next
    // destination.
    for (const char* v : {"SSH_CONNECTION", "CORVANTIS_HEADLESS", "USER", "USERNAME"}) ::unsetenv(v);
    for (auto [k, v] : c.env) ::setenv(k, v, 1);
    host_ = c.host;
    std::string dest = c.destination;
    // 6 is the length of "{host}".
    if (auto at = dest.find("{host}"); at != std::string::npos) dest.replace(at, 6, host);
    EXPECT_EQ(open("http://127.0.0.1:18741/#setup=abc", 18741),
              "From your computer, run:\n  ssh -N -L 18741:127.0.0.1:18741 " + dest +
                  "\nThen open this private link:\nhttp://127.0.0.1:18741/#setup=abc\n")
        << c.name;
  }
  EXPECT_TRUE(pages().empty());
}

TEST_F(OpenDashboard, TheBrowserGetsAPrivatePageInsteadOfTheSetupLink) {
  host_ = HostKind::kMacos;
  // The fake opener records its arguments, the mode and the content of what it was
  // given, as the browser would read it.
  std::string opener = dir_.file("open");
  // Arguments are written one to a line, so they can be counted by newlines. `stat -c` is the GNU
  // form: the macOS branch is chosen by host_ while the script runs on the Linux test machine.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir_.file("args") << "\nstat -c %a \"$1\" > "
                        << dir_.file("mode") << "\ncat \"$1\" > " << dir_.file("page") << "\n";
  ::chmod(opener.c_str(), 0755);
  options_.table.programs.open = opener;

  const std::string key = random_hex_token();
  const std::string link = "http://127.0.0.1:18741/#setup=" + key;
  EXPECT_EQ(open(link, 18741), "Corvantis is open in your browser.\n");

  std::string args = read_file(dir_.file("args"));
  EXPECT_EQ(args.find(key), std::string::npos) << "the setup key must not be on the command line";
  ASSERT_EQ(args.rfind(data_ + "/", 0), 0u) << args;
  // One newline means one argument: the page's path and nothing else.
  EXPECT_EQ(std::count(args.begin(), args.end(), '\n'), 1);
  // The page contains the setup key, so it must be readable by its owner alone.
  EXPECT_EQ(read_file(dir_.file("mode")), "600\n");
  std::string page = read_file(dir_.file("page"));
  // The page carries the link twice, as a meta refresh and as a script, so it still leads on where
  // scripts are turned off.
  EXPECT_NE(page.find("content=\"0;url=" + link + "\""), std::string::npos) << page;
  EXPECT_NE(page.find("location.replace(\"" + link + "\")"), std::string::npos) << page;
  EXPECT_TRUE(pages().empty()) << "the page is removed once opened";

  // An opener that cannot be started: the instructions, and no page left behind.
  options_.table.programs.open = dir_.file("missing-open");
  ::setenv("USER", "erin", 1);
  // A failed start falls back to the same instructions as a headless session, so the user still
  // gets the link.
  std::string out = open(link, 18741);
  EXPECT_EQ(out.rfind("From your computer, run:\n", 0), 0u) << out;
  EXPECT_TRUE(pages().empty());
}

TEST(RedirectPage, EscapesWhatCouldLeaveTheAttributeOrTheScript) {
  // The quote in this link would end the attribute it is placed in, and its "</script>" would end
  // the script element even inside a string literal.
  std::string page = redirect_page("http://127.0.0.1:1/#\"><script>alert(1)</script>");
  EXPECT_EQ(page.find("<script>alert"), std::string::npos) << page;
  // Unescaped, the link's "</script>" would be followed by the quote that closes its string. The
  // page's own closing tag has no quote after it, so this search does not hit it.
  EXPECT_EQ(page.find("</script>\""), std::string::npos) << page;
}

}  // namespace
}  // namespace cv
