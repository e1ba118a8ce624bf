/*
 * Wraps POSIX calls so that failures come back as a Status or Result built from errno, and
 * descriptors opened here are closed on every return path by UniqueFd. The whole-file functions
 * open a descriptor, then hand it to the read and write loops.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cv {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close_checked() {
  // Ownership is given up first, so the destructor cannot close the number again after a failure.
  // An interrupted close is not retried, since the number may already belong to another thread's
  // file.
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno_error();
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_all(int fd) {
  std::string text;
  char buf[1 << 14];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno_error();
  return read_all(fd.get());
}

Status write_file(const std::string& path, std::string_view text, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return errno_error();
  // The file was truncated on opening, so a failure here leaves it partly written.
  CV_TRY_STATUS(write_all(fd.get(), text));
  return fd.close_checked();
}

Status create_dirs(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  // A parent is missing: for "/a/b/c" with only "/a" present, the recursion makes "/a/b", then "c"
  // is tried again.
  if (err == ENOENT) {
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      CV_TRY_STATUS(create_dirs(path.substr(0, slash), mode));
      if (::mkdir(path.c_str(), mode) == 0) return {};
      err = errno;
    }
  }
  // Also covers a directory that another process created in the meantime.
  if (is_directory(path)) return {};
  return errno_error(err);
}

Status fsync_directory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno_error();
  if (::fsync(fd.get()) != 0) return errno_error();
  return {};
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace cv
