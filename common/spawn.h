// Child processes: spawned with posix_spawn (SIGPIPE back to default and the signal
// mask cleared in the child), every descriptor of ours close-on-exec, and each child
// awaited on its own (os::ChildWatch: a pidfd on Linux), never through a global waitpid(-1).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/os/child_watch.h"
#include "common/result.h"
#include "common/runtime.h"

namespace cv {

// Where a child's standard stream comes from or goes to.
struct StdioSpec {
  enum Kind { kInherit, kNull, kPipe, kFd } kind = kInherit;
  int fd = -1;  // for kFd: a descriptor of ours, dup'ed into the child
  static StdioSpec inherit() { return {}; }
  static StdioSpec null() { return {kNull, -1}; }
  static StdioSpec pipe() { return {kPipe, -1}; }
  static StdioSpec file(int fd) { return {kFd, fd}; }
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program: a path, or a name searched on PATH
  // The child's environment; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  std::string cwd;  // "" keeps ours
  StdioSpec in, out, err;
  bool new_process_group = false;  // setpgid(0, 0) in the child
};

// A started child. Pipe ends (when requested) belong to the Child and are closed
// with it; its exit descriptor is used to await its exit. A Child dropped before its
// exit was awaited is reaped at once when it has already exited, otherwise by the
// os layer's reaper once it exits, so it never stays a zombie. The process must
// not set SIGCHLD to SIG_IGN (children would then be reaped behind our back).
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const { return watch_.pid(); }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  // A descriptor that becomes readable once the child has exited, without reaping
  // it (-1 only when the system had none to give).
  int exit_fd() const { return watch_.fd(); }
  // Whether the child exits within `limit` (0: only looks), without reaping it.
  bool exits_within(std::chrono::milliseconds limit) const;
  void close_stdin();
  // Sends a signal (no effect once the child has been reaped).
  void kill(int sig) const;
  // Waits for the exit on the calling thread: the exit status (0..255), or 128 plus
  // the signal number for a child ended by a signal.
  Result<int> wait_blocking();
  // Waits without blocking a worker (exit descriptor readiness).
  Task<Result<int>> wait();
  bool exited() const { return reaped_; }

 private:
  friend Result<Child> spawn(const SpawnOptions&);
  os::ChildWatch watch_;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

Result<Child> spawn(const SpawnOptions& options);

// Output of a finished command.
struct CommandOutput {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs a command to completion on the calling thread (meant for the blocking pool),
// feeding `input` to its standard input (an empty standard input when none), and
// collects both outputs (an output the options send to kNull or kFd is not
// collected). Collection ends when the child exits, so a descendant left holding
// the pipes cannot stall it. With a time limit, a child still running then is
// killed with SIGKILL (its whole group when it has a group of its own) and the result
// is an error "timed out".
Result<CommandOutput> run_command(const SpawnOptions& options, const std::string& input = {},
                                  std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace cv
