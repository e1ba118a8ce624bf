#include "common/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/os/descriptors.h"

extern char** environ;

namespace cv {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// RAII holders for the spawn attribute and file-action objects.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// A close-on-exec duplicate at 3 or above, so that no dup2 onto 0..2 in the child
// can clobber it before it is used.
int dup_high(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace

Child::Child(Child&& o) noexcept
    : watch_(std::move(o.watch_)), in_(o.in_), out_(o.out_), err_(o.err_), reaped_(o.reaped_),
      status_(o.status_) {
  o.in_ = o.out_ = o.err_ = -1;
  o.reaped_ = false;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child dropped(std::move(*this));
    watch_ = std::move(o.watch_);
    in_ = o.in_;
    out_ = o.out_;
    err_ = o.err_;
    reaped_ = o.reaped_;
    status_ = o.status_;
    o.in_ = o.out_ = o.err_ = -1;
    o.reaped_ = false;
  }
  return *this;
}

Child::~Child() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid() > 0 && !reaped_) os::ChildWatch::reap_later(std::move(watch_));
}

void Child::close_stdin() { close_fd(in_); }

void Child::kill(int sig) const {
  if (reaped_) return;
  watch_.signal(sig);
}

bool Child::exits_within(std::chrono::milliseconds limit) const {
  if (reaped_) return true;
  if (pid() <= 0) return false;
  return watch_.exits_within(limit);
}

Result<int> Child::wait_blocking() {
  if (reaped_) return status_;
  if (pid() <= 0) return Error("No child process to wait for");
  int status = 0;
  bool done = false;
  if (!watch_.reap(true, &status, &done))
    return errno_error().context("Failed to wait for the child process");
  reaped_ = true;
  status_ = status;
  return status_;
}

Task<Result<int>> Child::wait() {
  if (reaped_) co_return status_;
  if (pid() <= 0) co_return Error("No child process to wait for");
  if (exit_fd() < 0) {
    // A child may run for minutes, so its wait goes to the long-job pool.
    auto job = [this] { return wait_blocking(); };
    co_return co_await run_long(std::move(job));
  }
  // The stream descriptor owns (and closes) a duplicate, so that our exit descriptor
  // stays valid for kill() and for the reaper whatever happens to this coroutine.
  int fd = dup_high(exit_fd());
  if (fd < 0) co_return errno_error().context("Failed to wait for the child process");
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor sd(ex, fd);
  asio::steady_timer pause(ex);
  for (;;) {
    boost::system::error_code ec;
    co_await sd.async_wait(asio::posix::descriptor_base::wait_read,
                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error(ec.message()).context("Failed to wait for the child process");
    // The descriptor turns readable when the child's main thread ends, which can be
    // a moment before the child can be reaped (its other threads still ending); the
    // wait descriptor is non-blocking by now (Asio made it so, and the flag is shared
    // with our duplicate), so that moment reads as EAGAIN or as not yet done.
    int status = 0;
    bool done = false;
    if (!watch_.reap(false, &status, &done) && errno != EAGAIN)
      co_return errno_error().context("Failed to wait for the child process");
    if (done) {
      reaped_ = true;
      status_ = status;
      co_return status_;
    }
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Result<Child> spawn(const SpawnOptions& o) {
  if (o.argv.empty() || o.argv[0].empty()) return Error("No program given to run");
  const std::string& program = o.argv[0];
  auto fail = [&](int err) { return errno_error(err).context("Failed to run `" + program + "`"); };

  Child child;
  // Descriptors to close in the parent once the child has started (child ends,
  // temporary duplicates); ours stay in `child` and are closed with it on failure.
  std::vector<int> to_close;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{to_close};

  FileActions actions;
  const StdioSpec* specs[3] = {&o.in, &o.out, &o.err};
  int* ours[3] = {&child.in_, &child.out_, &child.err_};
  for (int target = 0; target < 3; ++target) {
    const StdioSpec& s = *specs[target];
    int rc = 0;
    switch (s.kind) {
      case StdioSpec::kInherit:
        break;
      case StdioSpec::kNull:
        rc = posix_spawn_file_actions_addopen(&actions.fa, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case StdioSpec::kPipe: {
        int p[2];
        if (os::open_pipe(p) != 0) return fail(errno);
        int theirs = target == 0 ? p[0] : p[1];
        int mine = target == 0 ? p[1] : p[0];
        *ours[target] = mine;
        // dup2 onto the same number would leave close-on-exec set, so keep the
        // child's end above the standard descriptors.
        if (theirs < 3) {
          int high = dup_high(theirs);
          ::close(theirs);
          if (high < 0) return fail(errno);
          theirs = high;
        }
        to_close.push_back(theirs);
        rc = posix_spawn_file_actions_adddup2(&actions.fa, theirs, target);
        break;
      }
      case StdioSpec::kFd: {
        if (s.fd < 0) return Error("Invalid descriptor for a child's standard stream");
        int high = dup_high(s.fd);
        if (high < 0) return fail(errno);
        to_close.push_back(high);
        rc = posix_spawn_file_actions_adddup2(&actions.fa, high, target);
        break;
      }
    }
    if (rc != 0) return fail(rc);
  }
  if (!o.cwd.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&actions.fa, o.cwd.c_str()); rc != 0)
      return fail(rc);
  }

  SpawnAttr attr;
  // The service ignores SIGPIPE and may ignore or block other signals; a child must
  // start with every disposition at its default and nothing blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (o.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  if (o.new_process_group) posix_spawnattr_setpgroup(&attr.attr, 0);
  posix_spawnattr_setflags(&attr.attr, flags);

  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env) {
    for (const auto& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** env = o.env ? envp.data() : environ;

  // A bare name is searched on our PATH (not the child's), as execvp does.
  pid_t pid = -1;
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &actions.fa, &attr.attr, argv.data(), env)
               : posix_spawn(&pid, program.c_str(), &actions.fa, &attr.attr, argv.data(), env);
  if (rc != 0) return fail(rc);
  child.watch_ = os::ChildWatch(pid);
  return child;
}

namespace {

// Writes to a pipe whose reader may have gone without letting SIGPIPE end this
// process (tests and tools do not ignore it): the signal is blocked on this thread
// for the write and a SIGPIPE it raised is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    // sigwait returns at once for a pending signal (macOS has no sigtimedwait).
    sigpending(&pending);
    int sig;
    if (sigismember(&pending, SIGPIPE)) sigwait(&pipe_set, &sig);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// Reads what is available; returns false at end of file or on a hard error.
bool read_available(int fd, std::string& into) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

Result<CommandOutput> run_command(const SpawnOptions& options, const std::string& input,
                                  std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  SpawnOptions o = options;
  o.in = input.empty() ? StdioSpec::null() : StdioSpec::pipe();
  if (o.out.kind == StdioSpec::kInherit) o.out = StdioSpec::pipe();
  if (o.err.kind == StdioSpec::kInherit) o.err = StdioSpec::pipe();
  Child child = CV_TRY(spawn(o));
  const bool bounded = limit.has_value();
  const Clock::time_point deadline = Clock::now() + (bounded ? *limit : std::chrono::milliseconds(0));

  CommandOutput result;
  size_t written = 0;
  int in = child.stdin_fd(), out = child.stdout_fd(), err = child.stderr_fd();
  for (int fd : {in, out, err})
    if (fd >= 0) os::set_nonblocking(fd);
  bool exited = false;
  for (;;) {
    pollfd fds[4];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1, idx_pid = -1;
    if (in >= 0) { idx_in = n; fds[n++] = {in, POLLOUT, 0}; }
    if (out >= 0) { idx_out = n; fds[n++] = {out, POLLIN, 0}; }
    if (err >= 0) { idx_err = n; fds[n++] = {err, POLLIN, 0}; }
    if (child.exit_fd() >= 0 && !exited) { idx_pid = n; fds[n++] = {child.exit_fd(), POLLIN, 0}; }
    if (n == 0) break;  // no exit descriptor: both pipes at end of file
    int timeout = -1;
    if (bounded) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, 1 << 30)));
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      Error e = errno_error().context("Failed to run `" + o.argv[0] + "`");
      child.kill(SIGKILL);
      (void)child.wait_blocking();
      return e;
    }
    if (rc == 0 && bounded && Clock::now() >= deadline) {
      // A child in its own group takes its descendants along.
      if (o.new_process_group && !exited) ::kill(-child.pid(), SIGKILL);
      child.kill(SIGKILL);
      (void)child.wait_blocking();
      return Error("timed out");
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = write_no_sigpipe(in, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A reader that stopped reading is the child's choice, not our failure.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        child.close_stdin();
        in = -1;
      }
    }
    if (idx_out >= 0 && fds[idx_out].revents && !read_available(out, result.out)) out = -1;
    if (idx_err >= 0 && fds[idx_err].revents && !read_available(err, result.err)) err = -1;
    if (idx_pid >= 0 && fds[idx_pid].revents) {
      // Everything the child wrote before it exited is in the pipes now; a
      // descendant holding them open must not keep us waiting.
      exited = true;
      if (out >= 0) read_available(out, result.out);
      if (err >= 0) read_available(err, result.err);
      break;
    }
    if (child.exit_fd() < 0 && out < 0 && err < 0 && in < 0) break;
  }
  child.close_stdin();
  result.status = CV_TRY(child.wait_blocking());
  return result;
}

}  // namespace cv
