// The service start of the real executable: the order of its steps, the files it
// creates and their modes, the lock and the port, the runtime hand-over, crashes
// during start-up, and descriptors that children must never inherit.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "store/data_dir.h"
#include "store/database.h"
#include "store/settings.h"
#include "support/service_fixture.h"

namespace cv::test {
namespace {

std::vector<std::string> serve_args(const std::string& dir, uint16_t port) {
  return {"serve", "--data-dir", dir, "--port", std::to_string(port)};
}

// A failed read is recorded as a test failure and then returned as nullopt, the same value as an
// absent key, so a caller that expects nullopt still cannot pass on a broken store.
std::optional<std::string> setting(const std::string& dir, const std::string& key) {
  auto v = get_setting(dir, key);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
  return v.ok() ? *v : std::nullopt;
}

// A data directory with the store initialised, as an earlier run leaves it.
void seed_store(const std::string& dir) {
  // The directory must exist before the store can be created in it. A failed assertion leaves only
  // this helper; the calling test carries on.
  ASSERT_TRUE(prepare_data_dir(dir).ok());
  ASSERT_TRUE(init_database(dir).ok());
}

TEST(Serve, CreatesPrivateDirectoryAndKeyFiles) {
  auto svc = Service::start();
  ASSERT_TRUE(svc);
  const std::string& dir = svc->data_dir();
  EXPECT_EQ(file_mode(dir), 0700);
  EXPECT_EQ(read_file(dir + "/.corvantis-local-dir"), "Corvantis Local\n");
  EXPECT_EQ(file_mode(dir + "/.corvantis-local-dir"), 0600);
  for (const char* name : {"local.sqlite3", "service.lock"})
    EXPECT_EQ(file_mode(dir + "/" + name), 0600) << name;
  std::set<std::string> keys;
  // A fresh directory has no owner, so setup.key is among the five. The regex must match the whole
  // content, so a trailing newline would fail, and equal keys would collapse in the set and lower
  // its size.
  for (const char* name : {"setup.key", "vault.key", "instance.key", "agent.key", "edge.key"}) {
    std::string path = dir + "/" + name;
    EXPECT_EQ(file_mode(path), 0600) << name;
    std::string key = read_file(path);
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << name << ": " << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 5u) << "keys must be independent";
  // No temporary file of the key creation is left behind.
  DIR* d = opendir(dir.c_str());
  ASSERT_TRUE(d);
  while (dirent* e = readdir(d)) EXPECT_EQ(std::string(e->d_name).find(".tmp"), std::string::npos) << e->d_name;
  closedir(d);
  EXPECT_FALSE(svc->request("GET", "/").error.size()) << "dashboard must answer";
}

TEST(Serve, KeysSurviveRestartAndNoSetupKeyOnceOwned) {
  TempDir base;
  std::string dir = base.file("data");
  seed_store(dir);
  insert_user(dir, "pat", /*owner=*/true);
  std::string instance;
  {
    // Held in this block only, so the first service is gone before the second start; a directory
    // still in use is refused.
    auto svc = Service::start({.data_dir = dir});
    ASSERT_TRUE(svc);
    instance = read_file(dir + "/instance.key");
    EXPECT_EQ(file_mode(dir + "/setup.key"), -1) << "setup.key is made only while no owner exists";
  }
  auto again = Service::start({.data_dir = dir});
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(dir + "/instance.key"), instance);
}

TEST(Serve, SecondServeOnSameDirectoryIsRefused) {
  auto first = Service::start();
  ASSERT_TRUE(first);
  // A free port of its own leaves the directory lock as the reason for the refusal. Error 11 is
  // EAGAIN, from a lock attempt that does not wait.
  RunResult second = run_corvantis(serve_args(first->data_dir(), free_port()));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            "Error: Corvantis is already running\n\nCaused by:\n    Resource temporarily "
            "unavailable (os error 11)\n");
  EXPECT_EQ(first->request("GET", "/api/overview").status, 200) << "the first keeps serving";
}

TEST(Serve, OtherDirectoryOnSamePortIsRefused) {
  auto first = Service::start();
  ASSERT_TRUE(first);
  TempDir other;
  // A new directory has its own free lock, so the taken port is what stops this start, with
  // EADDRINUSE.
  RunResult second = run_corvantis(serve_args(other.file("data"), first->port()));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            "Error: The dashboard port is already in use.\n\nCaused by:\n    Address already in "
            "use (os error 98)\n");
  // Steps 1 and 2 ran before the bind, the store and keys come after it.
  EXPECT_EQ(file_mode(other.file("data/service.lock")), 0600);
  EXPECT_EQ(file_mode(other.file("data/local.sqlite3")), -1);
  EXPECT_EQ(file_mode(other.file("data/instance.key")), -1);
  EXPECT_EQ(first->request("GET", "/api/overview").status, 200);
}

TEST(Serve, LockAndPortAreFreedByTheProcessEnd) {
  auto first = Service::start();
  ASSERT_TRUE(first);
  std::string dir = first->data_dir();
  uint16_t port = first->port();
  // SIGKILL cannot be caught, so no clean-up code of the service runs and the kernel alone
  // releases the lock and the port. The expected status is 128 + 9 = 137.
  EXPECT_EQ(first->kill(), 128 + SIGKILL);
  auto second = Service::start({.data_dir = dir, .port = port});
  ASSERT_TRUE(second);
}

TEST(Serve, RefusedDirectoriesAreLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"foreign files",
       [](const std::string& d) {
         mkdir(d.c_str(), 0755);
         std::ofstream(d + "/notes.txt") << "mine";
       },
       "Error: Choose a new directory dedicated to Corvantis. The selected directory contains other "
       "files.\n"},
      {"symbolic link",
       [](const std::string& d) {
         // The target is a private 0700 directory, so the link itself is what gets refused.
         std::string target = d + "-target";
         mkdir(target.c_str(), 0700);
         symlink(target.c_str(), d.c_str());
       },
       "Error: Use a private directory owned by the service account\n"},
      {"bad key file",
       [](const std::string& d) {
         // A properly prepared directory gets past the foreign-files check, so the start reaches
         // the key. That holds 64 valid digits plus a newline, 65 bytes, and the newline alone
         // makes it invalid.
         ASSERT_TRUE(prepare_data_dir(d).ok());
         std::ofstream(d + "/instance.key") << std::string(64, 'a') << "\n";
       },
       "Error: Invalid service credential. Restore the data directory from backup.\n"},
  };
  for (const auto& c : cases) {
    TempDir base;
    std::string dir = base.file("data");
    c.make(dir);
    RunResult r = run_corvantis(serve_args(dir, free_port()));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  // The foreign-files case again, now for what a refusal leaves behind. mkdir applies the umask,
  // so the 0755 comparison needs one that clears none of those bits, such as 022.
  TempDir base;
  std::string dir = base.file("data");
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/notes.txt") << "mine";
  run_corvantis(serve_args(dir, free_port()));
  EXPECT_EQ(file_mode(dir), 0755) << "a refused directory keeps its mode";
  EXPECT_EQ(file_mode(dir + "/.corvantis-local-dir"), -1);
  EXPECT_EQ(file_mode(dir + "/service.lock"), -1);
}

TEST(Serve, ReadyRuntimeIsHandedOverToTheStartUpTask) {
  struct Case {
    std::optional<std::string> runtime;
    std::optional<std::string> want_runtime;
    std::optional<std::string> want_step;
  };
  // Only the exact value ready is rewritten, and only then is a step text stored; the capitalised
  // Ready stays as it was. The last row stores nothing and expects the start to add nothing.
  const std::vector<Case> cases = {
      {"ready", "installing", "Starting the workload engine"},
      {"error", "error", std::nullopt},
      {"restart", "restart", std::nullopt},
      {"Ready", "Ready", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir base;
    std::string dir = base.file("data");
    seed_store(dir);
    if (c.runtime) set_setting(dir, "runtime", *c.runtime);
    auto svc = Service::start({.data_dir = dir});
    ASSERT_TRUE(svc);
    EXPECT_EQ(setting(dir, "runtime"), c.want_runtime) << c.runtime.value_or("(none)");
    EXPECT_EQ(setting(dir, "step"), c.want_step) << c.runtime.value_or("(none)");
  }
}

TEST(Serve, ExpiredSessionsAndInvitesArePurgedAtStart) {
  TempDir base;
  std::string dir = base.file("data");
  seed_store(dir);
  std::string user = insert_user(dir, "pat", true);
  // Offsets in seconds: -1 is already past, 0 is due by the time the service starts, and 3600 is
  // the one that must survive.
  insert_session(dir, user, -1);
  insert_session(dir, user, 0);
  std::string live = insert_session(dir, user, 3600);
  {
    auto db = open_database(dir);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("INSERT INTO invites VALUES('old', unixepoch()-5);"
                         "INSERT INTO invites VALUES('new', unixepoch()+500);").ok());
  }
  auto svc = Service::start({.data_dir = dir});
  ASSERT_TRUE(svc);
  auto db = open_database(dir);
  ASSERT_TRUE(db.ok());
  // group_concat joins the remaining hashes with commas, so a surviving expired row would lengthen
  // the text and fail the comparison.
  auto st = db->prepare("SELECT (SELECT group_concat(hash) FROM sessions),(SELECT group_concat(hash) FROM invites)");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), sha256_hex(live));
  EXPECT_EQ(st->text(1), "new");
}

// Starts `corvantis serve` with standard error discarded; returns its pid.
pid_t spawn_serve(const std::string& dir, uint16_t port) {
  // The argument vector is complete before fork, so the child has only system calls left to make.
  // argv points into the strings of argv_s, which must not change or go away before execv. The
  // caller gets -1 if fork fails, and otherwise has to reap the child with waitpid.
  auto args = serve_args(dir, port);
  std::vector<std::string> argv_s = {CORVANTIS_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process, which exit would run and write a second time.
    _exit(127);
  }
  return pid;
}

// A crash at any moment of the start must never leave the data directory in a
// state that blocks the next start (an empty or short key file would).
TEST(Serve, KilledDuringStartNextStartSucceeds) {
  using Clock = std::chrono::steady_clock;
  // How long this machine takes to get to the last key file.
  Clock::duration to_keys{};
  {
    TempDir base;
    std::string dir = base.file("data");
    auto t0 = Clock::now();
    pid_t pid = spawn_serve(dir, free_port());
    ASSERT_GT(pid, 0);
    while (file_mode(dir + "/edge.key") < 0 && Clock::now() - t0 < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    to_keys = Clock::now() - t0;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // Kills spread over the whole stretch, so some land inside a key's creation.
  int interrupted_keys = 0;
  const int attempts = 24;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    TempDir base;
    std::string dir = base.file("data");
    pid_t pid = spawn_serve(dir, free_port());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(to_keys * (attempt + 1) / (attempts - 4));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (file_mode(dir + "/.corvantis-local-dir") >= 0 && file_mode(dir + "/edge.key") < 0)
      ++interrupted_keys;
    auto svc = Service::start({.data_dir = dir});
    ASSERT_TRUE(svc) << "attempt " << attempt;
    for (const char* name : {"vault.key", "instance.key", "agent.key", "edge.key"})
      EXPECT_EQ(read_file(dir + "/" + name).size(), 64u) << name;
  }
  EXPECT_GT(interrupted_keys, 0) << "no kill landed before the last key file; the test proves nothing";
}

TEST(Serve, LeftoverTemporaryKeyFileDoesNotBlockStart) {
  TempDir base;
  std::string dir = base.file("data");
  ASSERT_TRUE(prepare_data_dir(dir).ok());
  // What a crash between creating and writing the temporary file leaves.
  std::ofstream(dir + "/.instance.key.0a1b2c3d4e5f.tmp").flush();
  // instance.key itself does not exist here, so the start must make a full one despite the empty
  // leftover.
  auto svc = Service::start({.data_dir = dir});
  ASSERT_TRUE(svc);
  EXPECT_EQ(read_file(dir + "/instance.key").size(), 64u);
}

// Every descriptor the service holds (lock, listener, store, connections) is
// close-on-exec, so a child it starts inherits neither the lock nor the port.
TEST(Serve, EveryDescriptorIsCloseOnExec) {
  auto svc = Service::start();
  ASSERT_TRUE(svc);
  // Keep a connection open while looking.
  int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(svc->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // connect returns once the kernel has queued the connection, which can be before the service
  // accepts it. The answered request and the pause give the service time to hold a descriptor for
  // it.
  EXPECT_EQ(svc->request("GET", "/api/overview").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string fd_dir = "/proc/" + std::to_string(svc->pid()) + "/fd";
  DIR* d = opendir(fd_dir.c_str());
  ASSERT_TRUE(d);
  int checked = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    int fd = std::stoi(name);
    if (fd <= 2) continue;
    std::string info = read_file("/proc/" + std::to_string(svc->pid()) + "/fdinfo/" + name);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("flags:\\s*([0-7]+)"))) << info;
    // The kernel prints the flags in octal, and the bit tested below is O_CLOEXEC: 02100002 &
    // 02000000 is nonzero, while 0100002 & 02000000 is 0.
    unsigned long flags = std::stoul(m[1], nullptr, 8);
    char target[512] = {0};
    // readlink adds no terminator; the zeroed buffer and the size less one keep target a valid
    // string for the failure message.
    readlink((fd_dir + "/" + name).c_str(), target, sizeof target - 1);
    EXPECT_TRUE(flags & 02000000) << "fd " << fd << " -> " << target << " is inherited by children";
    ++checked;
  }
  closedir(d);
  close(held);
  EXPECT_GE(checked, 3) << "lock, listener and the held connection at least";
}

}  // namespace
}  // namespace cv::test
