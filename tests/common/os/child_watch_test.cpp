/*
 * Starts real shell children and checks that their exit can be noticed through a pollable
 * descriptor separately from being reaped. Noticing leaves the zombie and its status in place, and
 * reaping then collects the status, or a watch is handed over to be reaped later. Timeouts of 5000
 * ms are upper bounds, not expected durations.
 */
#include "common/os/child_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace cv::os {
namespace {

using namespace std::chrono_literals;

// Returns -1 when the spawn fails, so callers check for a positive pid before building a watch on
// it. The argv pointers borrow from `script`, which outlives the call.
pid_t start_sh(const std::string& script) {
  std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                             const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// A hang-up or error event counts too, not just data; a timeout of 0 asks for the present state
// without waiting.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

// True once the pid no longer names a process of ours, zombie or not.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  do {
    siginfo_t info{};
    // WNOWAIT leaves a zombie unreaped, so this probe cannot cause the result it looks for. The
    // call succeeds while the child runs or is a zombie, and fails with ECHILD once it has been
    // reaped.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
        errno == ECHILD)
      return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

TEST(OsChildWatch, ExitDescriptorSignalsTheExitWithoutReaping) {
  struct Case {
    const char* name;
    std::string script;
    int status;
  };
  // The short sleep keeps the child running while the not-yet-exited checks are made.
  std::vector<Case> cases = {
      {"success", "sleep 0.2", 0},
      {"exit code", "sleep 0.2; exit 7", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = start_sh(c.script);
    ASSERT_GT(pid, 0);
    ChildWatch watch(pid);
    ASSERT_GE(watch.fd(), 0);
    EXPECT_TRUE((::fcntl(watch.fd(), F_GETFD) & FD_CLOEXEC) != 0);
    EXPECT_FALSE(readable(watch.fd(), 0));
    EXPECT_FALSE(watch.exits_within(0ms));
    int status = -1;
    // Starts as true so that the false expected below must have been written by reap().
    bool done = true;
    ASSERT_TRUE(watch.reap(false, &status, &done));
    EXPECT_FALSE(done) << "still running";
    EXPECT_TRUE(readable(watch.fd(), 5000));
    EXPECT_TRUE(watch.exits_within(0ms));
    // Still ours to reap, with its status.
    ASSERT_TRUE(watch.reap(true, &status, &done));
    EXPECT_TRUE(done);
    EXPECT_EQ(status, c.status);
  }
}

TEST(OsChildWatch, SignalEndsTheChildAndTheStatusSaysWhich) {
  // With exec, sleep takes over the shell's pid, so the signal reaches it directly and no
  // grandchild is left running.
  pid_t pid = start_sh("exec sleep 30");
  ASSERT_GT(pid, 0);
  ChildWatch watch(pid);
  watch.signal(SIGTERM);
  EXPECT_TRUE(watch.exits_within(5000ms));
  int status = -1;
  bool done = false;
  ASSERT_TRUE(watch.reap(true, &status, &done));
  EXPECT_TRUE(done);
  // Death by a signal is reported as 128 plus its number, here 128 + 15 = 143.
  EXPECT_EQ(status, 128 + SIGTERM);
}

TEST(OsChildWatch, ReapingFirstStillReleasesTheDescriptor) {
  // The owner may reap before anything looked at the exit descriptor; whoever polls
  // it afterwards must not hang.
  pid_t pid = start_sh("exit 3");
  ASSERT_GT(pid, 0);
  ChildWatch watch(pid);
  int status = -1;
  bool done = false;
  ASSERT_TRUE(watch.reap(true, &status, &done));
  EXPECT_EQ(status, 3);
  EXPECT_TRUE(readable(watch.fd(), 5000));
}

TEST(OsChildWatch, ChildrenHandedOverAreReapedWhenTheyExit) {
  struct Case {
    const char* name;
    std::string script;
    bool exited_first;
  };
  std::vector<Case> cases = {{"already exited", "exit 0", true}, {"exits later", "sleep 0.3", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = start_sh(c.script);
    ASSERT_GT(pid, 0);
    ChildWatch watch(pid);
    if (c.exited_first) {
      ASSERT_TRUE(watch.exits_within(5000ms));
    }
    // The watch gives up its descriptor here, so the pid is kept in a local for the check that
    // follows.
    ChildWatch::reap_later(std::move(watch));
    EXPECT_EQ(watch.fd(), -1);
    EXPECT_TRUE(reaped_within(pid, 5000ms));
  }
}

TEST(OsChildWatch, ReapingSomethingThatIsNotOurChildFails) {
  ChildWatch watch(1);  // init is never our child
  int status = 0;
  bool done = false;
  EXPECT_FALSE(watch.reap(false, &status, &done));
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace cv::os
