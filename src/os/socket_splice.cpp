#include "os/socket_splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/os/branch.h"

namespace cv::os {

namespace {
#if CV_OS_LINUX
// A larger pipe moves more of a busy stream per call (fewer system calls per byte);
// the pages are only taken while bytes sit in it. A host that refuses the size
// (pipe-max-size, or the user's pipe page allowance) keeps the default of 64 KiB.
constexpr int kPipeBytes = 256 * 1024;
constexpr size_t kDefaultPipeBytes = 64 * 1024;

// One non-blocking splice, tried again when a signal interrupts it.
ssize_t splice_once(int from, int to, size_t max) {
  ssize_t n;
  do {
    n = ::splice(from, nullptr, to, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  return n;
}
#endif
}  // namespace

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)),
      write_end_(std::exchange(other.write_end_, -1)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  if (this != &other) {
    close_ends();
    read_end_ = std::exchange(other.read_end_, -1);
    write_end_ = std::exchange(other.write_end_, -1);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SplicePipe::~SplicePipe() { close_ends(); }

void SplicePipe::close_ends() {
  if (read_end_ >= 0) ::close(read_end_);
  if (write_end_ >= 0) ::close(write_end_);
  read_end_ = write_end_ = -1;
  capacity_ = 0;
}

#if CV_OS_LINUX

bool socket_splice_available() { return true; }

SplicePipe SplicePipe::open() {
  int ends[2];
  SplicePipe pipe;
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return pipe;
  pipe.read_end_ = ends[0];
  pipe.write_end_ = ends[1];
  int size = ::fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
  pipe.capacity_ = size > 0 ? static_cast<size_t>(size) : kDefaultPipeBytes;
  return pipe;
}

ssize_t SplicePipe::fill(int from, size_t max) { return splice_once(from, write_end_, max); }

ssize_t SplicePipe::drain(int to, size_t max) { return splice_once(read_end_, to, max); }

#else

bool socket_splice_available() { return false; }

SplicePipe SplicePipe::open() {
  errno = ENOSYS;
  return {};
}

ssize_t SplicePipe::fill(int, size_t) {
  errno = ENOSYS;
  return -1;
}

ssize_t SplicePipe::drain(int, size_t) {
  errno = ENOSYS;
  return -1;
}

#endif

}  // namespace cv::os
