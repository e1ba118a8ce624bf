#include "runtime/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/crypto.h"
#include "common/file_io.h"
#include "common/limits.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &len);
    return hex_encode(out, len);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The lower-case hex SHA-256 of an existing file, read in chunks.
Result<std::string> file_sha256(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno_error();
  Sha256Stream hash;
  std::array<char, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return hash.hex();
}

// Removes the temporary file whatever happens to the call.
struct PartFileRemover {
  std::string path;
  ~PartFileRemover() { ::unlink(path.c_str()); }
};

Result<std::string> fetch_into_place(const HttpClient& client, const std::string& url,
                                     const std::string& directory, const std::string& target,
                                     const std::string& expected, DownloadOptions options) {
  const std::string part = (fs::path(directory) / (uuid_v4() + ".part")).string();
  PartFileRemover remover{part};

  UniqueFd file;
  Sha256Stream hash;
  uint64_t total = 0;
  // The file is created with the first byte of the body, so a refused reply (whose
  // status is only known once the transfer has ended) normally leaves none behind.
  auto open_part = [&]() -> Status {
    if (file.get() >= 0) return ok_status();
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno_error();
    file.reset(fd);
    return ok_status();
  };

  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.total_limit = limits().download_total;
  // The digest pins the bytes as published, not a re-encoding of them in transit.
  request.headers.emplace_back("Accept-Encoding", "identity");
  request.sink = [&](std::string_view chunk) -> Status {
    total += chunk.size();
    if (total > options.size_limit) return Error(kDownloadTooLargeMessage);
    CV_TRY_STATUS(open_part());
    hash.update(chunk);
    return write_all(file.get(), chunk);
  };
  auto reply = client.perform(request);
  if (!reply) return std::move(reply).error();
  if (reply->status >= 400) return http_status_error(reply->status, url);

  CV_TRY_STATUS(open_part());  // an empty body still becomes a file
  if (::fsync(file.get()) != 0) return errno_error();
  CV_TRY_STATUS(file.close_checked());

  if (hash.hex() != expected) return Error(kDownloadIntegrityMessage);

  // rename replaces an older file atomically, so the final name never goes missing.
  if (::rename(part.c_str(), target.c_str()) != 0) return errno_error();
  return target;
}

}  // namespace

Error http_status_error(long status, const std::string& url) {
  const char* kind = status >= 500 ? "server" : "client";
  return Error("HTTP status " + std::string(kind) + " error (" + std::to_string(status) +
               ") for url (" + url + ")");
}

Result<std::string> download_verified_blocking(const HttpClient& client, const std::string& url,
                                               const std::string& directory,
                                               const std::string& name,
                                               const std::string& expected,
                                               DownloadOptions options) {
  const std::string target = (fs::path(directory) / name).string();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    std::string digest = CV_TRY(file_sha256(target));
    if (digest == expected) return target;
  }
  return fetch_into_place(client, url, directory, target, expected, options);
}

Task<Result<std::string>> download_verified(std::shared_ptr<HttpClient> client, std::string url,
                                            std::string directory, std::string name,
                                            std::string expected, DownloadOptions options) {
  auto job = [client = std::move(client), url = std::move(url), directory = std::move(directory),
              name = std::move(name), expected = std::move(expected), options] {
    return download_verified_blocking(*client, url, directory, name, expected, options);
  };
  // A download waits on a remote host for up to its total limit: the long-job pool.
  co_return co_await run_long(std::move(job));
}

}  // namespace cv
