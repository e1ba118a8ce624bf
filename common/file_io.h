// Small POSIX file helpers shared by the service and the agent: an owning
// descriptor, whole reads and writes that retry on EINTR, mkdir -p and directory
// fsync. Every descriptor they open is close-on-exec.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/result.h"

namespace cv {

// Owns one descriptor and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes and reports a failure of close itself (the last chance to hear of a
  // failed write on some file systems).
  Status close_checked();

 private:
  int fd_ = -1;
};

// Writes every byte, retrying short writes and EINTR.
Status write_all(int fd, std::string_view bytes);
// Reads until end of file.
Result<std::string> read_all(int fd);
// The whole content of a file.
Result<std::string> read_file(const std::string& path);
// Creates or truncates `path` (with `mode` under the process's mask when created),
// writes `text` and closes it, reporting a failed close.
Status write_file(const std::string& path, std::string_view text, mode_t mode);
// mkdir -p: every directory it creates gets `mode` (under the process's mask); an
// existing directory, or a link to one, is no error.
Status create_dirs(const std::string& path, mode_t mode);
// Flushes a directory's entries to the disk (after a create, link or rename in it).
Status fsync_directory(const std::string& dir);

bool is_directory(const std::string& path);     // follows links
bool is_regular_file(const std::string& path);  // follows links

}  // namespace cv
