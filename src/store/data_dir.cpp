/*
 * Finds, checks and marks the directory the service keeps its files in, and creates and reads the
 * key files inside it. default_data_dir picks a path from the environment or the home directory;
 * prepare_data_dir turns a path into a marked directory of mode 700 or refuses it. The key
 * functions do not create or check the directory they are given, so it has to be prepared first.
 * New files are created exclusively and synced before they are closed, and system failures come
 * back as errors built from errno.
 */
#include "store/data_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "common/crypto.h"
#include "common/file_io.h"

namespace cv {

std::string user_home_directory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  // getpwuid_r puts the entry's strings into this buffer, so pw_dir is copied into the returned
  // string before the buffer goes away. An entry that does not fit counts as no home directory.
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return found->pw_dir;
  return {};
}

namespace {

Status write_all_and_sync(int fd, std::string_view bytes) {
  CV_TRY_STATUS(write_all(fd, bytes));
  if (::fsync(fd) != 0) return errno_error();
  return {};
}

}  // namespace

Result<std::string> default_data_dir() {
  if (const char* env = std::getenv("CORVANTIS_LOCAL_DATA")) {
    std::string value = env;
    // A variable that is set but empty is refused rather than treated as unset; testing empty()
    // first also keeps front() off an empty string.
    if (value.empty() || value.front() != '/') return Error(kDataDirNotAbsoluteMessage);
    return value;
  }
  std::string home = user_home_directory();
  if (home.empty()) return Error(kNoHomeMessage);
#if defined(__APPLE__)
  return home + "/Library/Application Support/dev.Corvantis.Corvantis-Local";
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base = (xdg && xdg[0] == '/') ? std::string(xdg) : home + "/.local/share";
  return base + "/corvantis-local";
#endif
}

Status prepare_data_dir(const std::string& dir) {
  // A directory that already holds files is taken over only when it is ours: marked,
  // or an older installation that still has its store and instance key.
  if (is_directory(dir) && !is_regular_file(dir + "/" + kDataDirMarker)) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno_error();
    bool any = false;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero before the loop.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      any = true;
      break;
    }
    // Saved at once because closedir may overwrite errno.
    int err = errno;
    ::closedir(d);
    if (!any && err != 0) return errno_error(err);
    if (any && !(is_regular_file(dir + "/local.sqlite3") && is_regular_file(dir + "/instance.key")))
      return Error(kForeignDirMessage);
  }
  CV_TRY_STATUS(create_dirs(dir, 0700));

  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // With O_NOFOLLOW and O_DIRECTORY, a symbolic link or a plain file at this path shows up as
    // one of these two codes.
    if (errno == ELOOP || errno == ENOTDIR) return Error(kNotPrivateDirMessage);
    return errno_error();
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno_error();
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return Error(kNotPrivateDirMessage);
  // Only reached once the owner matches; a process running as root could otherwise change the mode
  // of another user's directory.
  if (::fchmod(fd.get(), 0700) != 0) return errno_error();

  // Any failure to read the marker's status counts as absent; an existing marker is
  // never rewritten or checked.
  struct stat marker;
  if (::fstatat(fd.get(), kDataDirMarker, &marker, 0) != 0) {
    // O_EXCL makes this fail when the marker has appeared since the check above, and that error is
    // returned to the caller.
    UniqueFd out(::openat(fd.get(), kDataDirMarker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    0600));
    if (out.get() < 0) return errno_error();
    CV_TRY_STATUS(write_all_and_sync(out.get(), kDataDirMarkerText));
    // release() gives up ownership so that the descriptor is not closed a second time, and the
    // explicit close lets a late write error be reported.
    if (::close(out.release()) != 0) return errno_error();
  }
  return {};
}

Status write_new_private_file(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno_error();
  CV_TRY_STATUS(write_all_and_sync(fd.get(), bytes));
  if (::close(fd.release()) != 0) return errno_error();
  return {};
}

Result<std::string> read_key_file(const std::string& data_dir, const std::string& file_name) {
  std::string path = data_dir + "/" + file_name;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno_error();
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 64) break;  // already too long to be a key
  }
  // A key followed by a newline has 65 characters: the loop stops above 64 and the length test
  // refuses it.
  if (text.size() != 64 || !is_hex(text)) return Error(kInvalidKeyMessage);
  return text;
}

Result<std::string> load_or_create_key_file(const std::string& data_dir,
                                            const std::string& file_name) {
  std::string path = data_dir + "/" + file_name;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // The key reaches its final name only complete and on disk: written under a
    // temporary name first, then linked, which also fails (like create-new) when
    // the file appeared meanwhile.
    std::string temp = data_dir + "/." + file_name + "." + hex_encode(random_bytes(6)) + ".tmp";
    Status written = write_new_private_file(temp, random_hex_token());
    if (!written) {
      ::unlink(temp.c_str());
      return std::move(written).error();
    }
    // When two processes race, the later link fails with EEXIST and that caller gets the error,
    // not the other's key; a repeated call finds the file and reads it.
    if (::link(temp.c_str(), path.c_str()) != 0) {
      Error e = errno_error();
      ::unlink(temp.c_str());
      return e;
    }
    ::unlink(temp.c_str());
    // Syncing the file covered its content; the new name is an entry of the directory and needs a
    // sync of its own.
    CV_TRY_STATUS(fsync_directory(data_dir));
  }
  return read_key_file(data_dir, file_name);
}

int64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

}  // namespace cv
