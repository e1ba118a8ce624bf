#include "os/terminal_password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "common/utf8.h"

namespace cv {
namespace {

Status write_all(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error();
    off += static_cast<size_t>(n);
  }
  return ok_status();
}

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

}  // namespace

Result<std::string> prompt_password(const std::string& prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno_error();
  Status written = write_all(fd, prompt);
  if (!written.ok()) {
    ::close(fd);
    return std::move(written).error();
  }
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    Error e = errno_error();
    ::close(fd);
    return e;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    Error e = errno_error();
    ::close(fd);
    return e;
  }
  auto line = read_line(fd);
  ::tcsetattr(fd, TCSANOW, &saved);
  ::close(fd);
  if (line.ok() && !is_valid_utf8(*line)) return Error("stream did not contain valid UTF-8");
  return line;
}

}  // namespace cv
