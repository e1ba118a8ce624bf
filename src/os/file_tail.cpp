/*
 * Finds where the last bytes of a file start from the size fstat reports, reads them with pread
 * and decodes them leniently.
 */
#include "os/file_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/utf8.h"

namespace cv {

std::string read_file_tail(const std::string& path, size_t count) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string bytes;
  // A directory or other non-regular file gives empty text.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t size = st.st_size;
    // With size 1000 and count 300 reading starts at 700; a file shorter than count is read from
    // 0.
    off_t start = size > static_cast<off_t>(count) ? size - static_cast<off_t>(count) : 0;
    bytes.resize(static_cast<size_t>(size - start));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, start + static_cast<off_t>(got));
      if (n < 0) {
        ::close(fd);
        return {};
      }
      if (n == 0) break;  // the file shrank meanwhile
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  return utf8_lossy(bytes);
}

}  // namespace cv
