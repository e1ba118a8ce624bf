#include "runtime/install_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/detached.h"
#include "common/spawn.h"
#include "os/environment.h"
#include "os/file_tail.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

Status rotate_log(const std::string& log, const std::string& previous) {
  struct stat st;
  if (::stat(log.c_str(), &st) != 0) return ok_status();  // no log yet
  // A log of exactly the limit stays. The check comes before a command starts, so one command can
  // still grow the log past it. The rename replaces the older log, which leaves one previous
  // generation.
  if (static_cast<uint64_t>(st.st_size) <= kInstallLogRotateBytes) return ok_status();
  if (::rename(log.c_str(), previous.c_str()) != 0)
    return errno_error().context("Failed to set aside the installation log");
  return ok_status();
}

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

Task<Status> feed_child_stdin(asio::posix::stream_descriptor& pipe, std::string_view bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(pipe, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  boost::system::error_code close_ec;
  // Closing gives the child its end of input, without which a reader waiting for it would hang. It
  // also happens after a failed write, and the separate error code keeps that write's error
  // intact.
  pipe.close(close_ec);
  if (ec) co_return Error(ec.message());
  co_return ok_status();
}

namespace {
// The detached feeder owns what it writes; its failure is nobody's concern.
Task<void> feed_input(std::shared_ptr<asio::posix::stream_descriptor> pipe, std::string bytes) {
  (void)co_await feed_child_stdin(*pipe, bytes);
}
}  // namespace

Task<Status> run_logged_install_command(OutsideCommand command, std::string data_dir,
                                        std::optional<std::string> input) {
  const std::string log = (fs::path(data_dir) / kInstallLogName).string();
  const std::string previous = (fs::path(data_dir) / kInstallPreviousLogName).string();
  // The log's rotation and opening are file work, done on the pool.
  auto open_log = [&]() -> Result<int> {
    CV_TRY_STATUS(rotate_log(log, previous));
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return errno_error().context("Failed to open the installation log");
    return fd;
  };
  Result<int> opened = co_await run_blocking(std::move(open_log));
  if (!opened) co_return std::move(opened).error();
  const int log_fd = *opened;
  struct LogCloser {
    int fd;
    ~LogCloser() { ::close(fd); }
  } log_closer{log_fd};

  SpawnOptions options;
  options.argv.push_back(command.program);
  options.argv.insert(options.argv.end(), command.args.begin(), command.args.end());
  options.env = environment_with(command.env);
  options.in = input ? StdioSpec::pipe() : StdioSpec::null();
  options.out = StdioSpec::file(log_fd);
  options.err = StdioSpec::file(log_fd);
  auto started = spawn(options);
  if (!started) co_return std::move(started).error();
  Child child = std::move(started).value();

  // The feeder runs beside the wait on a strand of its own; once the child has
  // exited nobody can read what is left, so the feeder is cut short then instead of
  // waiting on a pipe that some leftover descendant might hold open.
  auto ex = co_await asio::this_coro::executor;
  Strand strand = new_strand(ex);
  std::shared_ptr<asio::posix::stream_descriptor> pipe;
  auto done = std::make_shared<DoneChannel>(ex, 1);
  if (input) {
    int fd = ::fcntl(child.stdin_fd(), F_DUPFD_CLOEXEC, 3);
    child.close_stdin();
    if (fd < 0) {
      child.kill(SIGKILL);
      (void)co_await child.wait();
      co_return errno_error().context("Failed to feed the command's input");
    }
    pipe = std::make_shared<asio::posix::stream_descriptor>(strand, fd);
    // However the feeder ends, the wait below hears of it.
    spawn_on(strand, feed_input(pipe, std::move(*input)), [done](std::exception_ptr) {
      done->try_send(boost::system::error_code{});
    });
  }

  auto exit_status = co_await child.wait();
  if (pipe) {
    asio::post(strand, [pipe] {
      boost::system::error_code ec;
      pipe->cancel(ec);
    });
    boost::system::error_code ec;
    co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!exit_status) co_return std::move(exit_status).error();
  if (*exit_status == 0) co_return ok_status();
  auto tail = [&log] { return read_file_tail(log, kInstallLogTailBytes); };
  std::string last_lines = co_await run_blocking(std::move(tail));
  co_return Error(std::string(kInstallStoppedPrefix) + last_lines);
}

}  // namespace cv
