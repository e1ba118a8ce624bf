#include "os/terminal_password.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "common/file_io.h"
#include "common/utf8.h"

namespace cv {
namespace {


Result<std::string> read_line(int fd) {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error();
    if (n == 0 || c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A signal that ends the process while echo is off must not leave the user's
// terminal without echo: the handler puts the saved settings back and lets the
// signal take its default course.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
int g_tty_fd = -1;
termios g_saved_tty;

extern "C" void restore_and_reraise(int sig) {
  if (g_tty_fd >= 0) ::tcsetattr(g_tty_fd, TCSANOW, &g_saved_tty);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

class EchoGuard {
 public:
  EchoGuard(int fd, const termios& saved) {
    g_saved_tty = saved;
    g_tty_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &sa, &old_[i]);
  }
  ~EchoGuard() {
    ::tcsetattr(g_tty_fd, TCSANOW, &g_saved_tty);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &old_[i], nullptr);
    g_tty_fd = -1;
  }

 private:
  struct sigaction old_[std::size(kEndingSignals)];
};

}  // namespace

Result<std::string> prompt_password(const std::string& prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno_error();
  // Echo goes off before the prompt is shown: whatever is typed (or pasted) as soon
  // as the prompt appears must never reach the screen.
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    Error e = errno_error();
    ::close(fd);
    return e;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  Result<std::string> line = std::string();
  {
    EchoGuard guard(fd, saved);
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
      line = errno_error();
    } else if (Status written = write_all(fd, prompt); !written.ok()) {
      line = std::move(written).error();
    } else {
      line = read_line(fd);
    }
  }
  ::close(fd);
  if (line.ok() && !is_valid_utf8(*line)) return Error("stream did not contain valid UTF-8");
  return line;
}

}  // namespace cv
