#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/runtime.h"
#include "common/spawn.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

SpawnOptions sh(std::string script) { return SpawnOptions{{"/bin/sh", "-c", std::move(script)}}; }

char process_state(pid_t pid);

// True once /proc no longer shows the process (or, with `zombie_ok`, shows it dead
// and waiting for a parent that is not us), polled for up to `within`.
bool process_gone(pid_t pid, std::chrono::milliseconds within, bool zombie_ok = false) {
  auto until = std::chrono::steady_clock::now() + within;
  do {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    if (zombie_ok && process_state(pid) == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  return close == std::string::npos || close + 2 >= s.size() ? '?' : s[close + 2];
}

TEST(Spawn, ExitStatusIsTheCodeOrSignalPlus128) {
  struct Case {
    std::string script;
    int status;
  };
  std::vector<Case> cases = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -SEGV $$", 128 + SIGSEGV},
  };
  for (const auto& c : cases) {
    auto child = spawn(sh(c.script));
    ASSERT_TRUE(child.ok()) << child.error().message();
    auto status = child->wait_blocking();
    ASSERT_TRUE(status.ok()) << c.script;
    EXPECT_EQ(*status, c.status) << c.script;
    EXPECT_TRUE(child->exited());
    // A second wait reports the same status without touching the reaped pid.
    EXPECT_EQ(*child->wait_blocking(), c.status);
  }
}

TEST(Spawn, MissingProgramIsAnErrorNamingIt) {
  for (std::string program : {"corvantis-no-such-program", "/nonexistent/dir/prog"}) {
    auto child = spawn(SpawnOptions{{program}});
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message(), "Failed to run `" + program + "`");
    EXPECT_EQ(child.error().chain().back(), "No such file or directory (os error 2)");
  }
  EXPECT_FALSE(spawn(SpawnOptions{}).ok());
}

TEST(Spawn, PipesCarryStdinStdoutAndStderr) {
  auto out = run_command(sh("read line; echo \"got $line\"; echo oops >&2; exit 4"), "hello\n");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->status, 4);
  EXPECT_EQ(out->out, "got hello\n");
  EXPECT_EQ(out->err, "oops\n");

  // Without input the child reads end of file at once instead of waiting.
  auto empty = run_command(SpawnOptions{{"cat"}}, "", 5s);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->out, "");
}

TEST(Spawn, LargeInputAndOutputsDoNotDeadlock) {
  // Far beyond a pipe's buffer in both directions at once, plus a large stderr.
  std::string input(4 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 97) input[i] = static_cast<char>('a' + i % 26);
  auto out = run_command(sh("cat; head -c 1000000 /dev/zero >&2"), input, 20s);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->status, 0);
  EXPECT_EQ(out->out, input);
  EXPECT_EQ(out->err.size(), 1000000u);
}

TEST(Spawn, ChildThatStopsReadingEarlyIsNotAnError) {
  std::string input(1 << 20, 'y');
  auto out = run_command(sh("head -c 10 >/dev/null; echo done"), input, 10s);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->status, 0);
  EXPECT_EQ(out->out, "done\n");
}

TEST(Spawn, EnvironmentIsReplacedAndBareNamesUseOurPath) {
  // `env` is found on our PATH although the child's environment has none.
  SpawnOptions o{{"env"}};
  o.env = std::vector<std::string>{"FOO=bar baz", "EMPTY="};
  auto out = run_command(o);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->out, "FOO=bar baz\nEMPTY=\n");

  // Inherited environment when none is given.
  setenv("CORVANTIS_SPAWN_TEST", "inherited", 1);
  auto inherited = run_command(sh("echo $CORVANTIS_SPAWN_TEST"));
  ASSERT_TRUE(inherited.ok());
  EXPECT_EQ(inherited->out, "inherited\n");
  unsetenv("CORVANTIS_SPAWN_TEST");
}

TEST(Spawn, WorkingDirectory) {
  auto dir = std::filesystem::temp_directory_path() / ("cv-spawn-cwd-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  SpawnOptions o{{"pwd", "-P"}};
  o.cwd = dir.string();
  auto out = run_command(o);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->out, std::filesystem::canonical(dir).string() + "\n");

  o.cwd = (dir / "missing").string();
  EXPECT_FALSE(spawn(o).ok());
  std::filesystem::remove_all(dir);
}

TEST(Spawn, NewProcessGroup) {
  for (bool own_group : {false, true}) {
    SpawnOptions o{{"sleep", "10"}};
    o.new_process_group = own_group;
    auto child = spawn(o);
    ASSERT_TRUE(child.ok());
    pid_t pgid = getpgid(child->pid());
    if (own_group) EXPECT_EQ(pgid, child->pid());
    else EXPECT_EQ(pgid, getpgrp());
    child->kill(SIGKILL);
    EXPECT_EQ(*child->wait_blocking(), 128 + SIGKILL);
  }
}

// The service ignores SIGPIPE and workers may block signals; none of that may leak
// into a child.
class SignalStateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_pipe_ = signal(SIGPIPE, SIG_IGN);
    old_hup_ = signal(SIGHUP, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  }
  void TearDown() override {
    signal(SIGPIPE, old_pipe_);
    signal(SIGHUP, old_hup_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  sighandler_t old_pipe_, old_hup_;
  sigset_t old_mask_;
};

TEST_F(SignalStateFixture, ChildStartsWithDefaultDispositionsAndEmptyMask) {
  auto out = run_command(SpawnOptions{{"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(sscanf(out->out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << out->out;
  EXPECT_EQ(blocked, 0u);
  // glibc keeps its two internal real-time signals (32, 33) ignored in the child
  // until the child's own libc claims them; every standard signal is at default.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << out->out;
}

TEST_F(SignalStateFixture, WriterOfAClosedPipeDiesOfSigpipe) {
  // `yes` ends by SIGPIPE (status 141) when head exits; with SIGPIPE ignored it
  // would instead report a write error and exit 1.
  auto out = run_command(SpawnOptions{{"bash", "-c", "yes | head -1; echo \"${PIPESTATUS[0]}\""}},
                         "", 10s);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->out, "y\n141\n");
  EXPECT_EQ(out->err, "");
}

TEST(Spawn, OurDescriptorsAreNotInherited) {
  int cloexec = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int plain = open("/dev/null", O_RDONLY);  // the control: visible, so the probe works
  ASSERT_GE(cloexec, 0);
  ASSERT_GE(plain, 0);
  // A live sibling's pipe ends and exit descriptor must not leak into a later child either.
  SpawnOptions sib{{"cat"}};
  sib.in = sib.out = StdioSpec::pipe();
  auto sibling = spawn(sib);
  ASSERT_TRUE(sibling.ok());
  std::vector<int> hidden = {cloexec, sibling->stdin_fd(), sibling->stdout_fd()};
  if (sibling->exit_fd() >= 0) hidden.push_back(sibling->exit_fd());

  std::string script = "for fd in";
  // Appended piece by piece: GCC 12 at -O3 takes " " + std::to_string(fd) for an
  // overlapping copy (a false -Wrestrict).
  for (int fd : hidden) (script += ' ') += std::to_string(fd);
  (script += ' ') += std::to_string(plain);
  script += "; do if [ -e /proc/self/fd/$fd ]; then echo \"$fd open\"; else echo \"$fd closed\"; fi; done";
  auto out = run_command(sh(script));
  ASSERT_TRUE(out.ok());
  std::string expected;
  for (int fd : hidden) expected += std::to_string(fd) + " closed\n";
  expected += std::to_string(plain) + " open\n";
  EXPECT_EQ(out->out, expected);

  sibling->close_stdin();
  EXPECT_EQ(*sibling->wait_blocking(), 0);
  close(cloexec);
  close(plain);
}

TEST(Spawn, StdioToAFileAndToNull) {
  auto path = std::filesystem::temp_directory_path() / ("cv-spawn-out-" + std::to_string(getpid()));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  SpawnOptions o = sh("echo to-file; echo discarded >&2; cat");
  o.out = StdioSpec::file(fd);
  o.err = StdioSpec::null();
  auto out = run_command(o, "tail\n");
  close(fd);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "");
  EXPECT_EQ(out->err, "");
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "to-file\ntail\n");
  std::filesystem::remove(path);
}

TEST(Spawn, TimeLimitKillsTheChildAndItsGroup) {
  auto pidfile = std::filesystem::temp_directory_path() / ("cv-spawn-pid-" + std::to_string(getpid()));
  SpawnOptions o = sh("sleep 30 & echo $! > " + pidfile.string() + "; wait");
  o.new_process_group = true;
  auto start = std::chrono::steady_clock::now();
  auto out = run_command(o, "", 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "timed out");
  EXPECT_LT(took, 3s);
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Killed with the group: gone, or a zombie waiting for its new parent.
  EXPECT_TRUE(process_gone(grandchild, 2000ms, /*zombie_ok=*/true));
  std::filesystem::remove(pidfile);

  auto fast = run_command(sh("echo quick"), "", 5s);
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(fast->out, "quick\n");
}

TEST(Spawn, CollectionEndsWhenTheChildExitsEvenIfADescendantHoldsThePipes) {
  auto start = std::chrono::steady_clock::now();
  auto out = run_command(sh("sleep 20 & echo $!"), "", 10s);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t orphan = std::stoi(out->out);
  kill(orphan, SIGKILL);
}

TEST(Spawn, DroppedChildNeverStaysAZombie) {
  // Already exited when dropped: reaped at once.
  pid_t quick;
  {
    auto child = spawn(SpawnOptions{{"true"}});
    ASSERT_TRUE(child.ok());
    quick = child->pid();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(process_gone(quick, 100ms));
  // Still running when dropped: reaped when it exits.
  std::vector<pid_t> slow;
  for (int i = 0; i < 5; ++i) {
    auto child = spawn(SpawnOptions{{"sleep", "0.2"}});
    ASSERT_TRUE(child.ok());
    slow.push_back(child->pid());
  }
  for (pid_t pid : slow) EXPECT_TRUE(process_gone(pid, 3000ms)) << pid;
}

TEST(Spawn, MovedChildKeepsOwnership) {
  auto child = spawn(sh("exit 7"));
  ASSERT_TRUE(child.ok());
  Child a = std::move(*child);
  Child b;
  b = std::move(a);
  EXPECT_EQ(a.pid(), -1);
  EXPECT_EQ(*b.wait_blocking(), 7);
}

// Awaiting from coroutines: the two workers never block, so many children are
// awaited at once.
class RuntimeFixture : public ::testing::Test {
 protected:
  Runtime rt_{2, 2};
};

TEST_F(RuntimeFixture, ManyConcurrentWaitsOnTheWorkers) {
  constexpr int kChildren = 40;
  std::vector<std::future<std::optional<Result<int>>>> results;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kChildren; ++i) {
    auto child = spawn(sh("sleep 0.3; exit " + std::to_string(i)));
    ASSERT_TRUE(child.ok());
    results.push_back(asio::co_spawn(
        rt_.executor(),
        [c = std::move(*child)]() mutable -> Task<std::optional<Result<int>>> {
          co_return co_await c.wait();
        },
        asio::use_future));
  }
  for (int i = 0; i < kChildren; ++i) {
    auto r = results[i].get();
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(**r, i);
  }
  // Serialised waits would take kChildren * 0.3 s = 12 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST_F(RuntimeFixture, AsyncWaitSeesSignalAndAlreadyExitedChild) {
  auto child = spawn(SpawnOptions{{"sleep", "30"}});
  ASSERT_TRUE(child.ok());
  auto waiting = asio::co_spawn(
      rt_.executor(),
      [&]() -> Task<std::optional<Result<int>>> { co_return co_await child->wait(); },
      asio::use_future);
  std::this_thread::sleep_for(100ms);
  child->kill(SIGTERM);
  auto r = waiting.get();
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(**r, 128 + SIGTERM);
  child->kill(SIGKILL);  // reaped: no effect, and no stray signal to a reused pid

  auto done = spawn(sh("exit 9"));
  ASSERT_TRUE(done.ok());
  std::this_thread::sleep_for(100ms);
  auto again = asio::co_spawn(
      rt_.executor(),
      [&]() -> Task<std::optional<Result<int>>> { co_return co_await done->wait(); },
      asio::use_future);
  auto r2 = again.get();
  ASSERT_TRUE(r2 && r2->ok());
  EXPECT_EQ(**r2, 9);
}

}  // namespace
}  // namespace cv
