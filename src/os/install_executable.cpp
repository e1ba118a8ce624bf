#include "os/install_executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/crypto.h"
#include "common/file_io.h"
#include "common/os/branch.h"
#include "common/os/host_facts.h"

namespace cv {
namespace {

// An absolute path gets "/" as its first part, so "/a" and "a" differ. "/a//./b/" gives "/", "a",
// "b"; ".." is kept as an ordinary part.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  if (!path.empty() && path[0] == '/') out.push_back("/");
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    // A leading "." is kept, as it makes the path relative to the working directory.
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    i = j + 1;
  }
  return out;
}


Status copy_file(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno_error();
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    Error e = errno_error();
    ::close(in);
    return e;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    Error e = errno_error();
    ::close(in);
    return e;
  }
  Status result;
  // Set when nothing is left for the read/write loop: all copied, or failed.
  bool done = false;
#if CV_OS_LINUX
  // In the kernel, without passing every page through this process. A file system
  // that cannot do it refuses the first call and the loop below copies instead; a
  // file that turned out shorter is read to its end there too.
  off_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && left == st.st_size &&
        (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
      break;
    if (n < 0) {
      result = errno_error();
      break;
    }
    if (n == 0) break;
    left -= n;
  }
  done = left == 0 || !result.ok();
#endif
  std::vector<char> buf(done ? 0 : 1 << 16);
  while (!done) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = errno_error();
      break;
    }
    if (n == 0) break;
    result = write_all(out, std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!result.ok()) break;
  }
  // The permission bits travel with the content, as a plain file copy keeps them.
  if (result.ok() && ::fchmod(out, st.st_mode & 07777) != 0) result = errno_error();
  if (::close(out) != 0 && result.ok()) result = errno_error();
  ::close(in);
  return result;
}

}  // namespace

bool same_path_components(const std::string& a, const std::string& b) {
  return components(a) == components(b);
}

Result<std::string> install_executable(const std::string& data_dir) {
  std::string exe = CV_TRY(os::executable_path());
  std::string bin = data_dir + "/bin";
  CV_TRY_STATUS(create_dirs(bin, 0777));
  std::string target = bin + "/corvantis";
  if (same_path_components(exe, target)) return target;
  std::string temp = bin + "/" + uuid_v4() + ".new";
  CV_TRY_STATUS(copy_file(exe, temp));
  if (::rename(temp.c_str(), target.c_str()) != 0) return errno_error();
  return target;
}

}  // namespace cv
