// Verified downloads of release archives: a file is accepted under its final name
// only once its SHA-256 equals the digest pinned in the program.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "common/runtime.h"
#include "http_client.h"

namespace cv {

inline constexpr const char* kDownloadTooLargeMessage = "Runtime download exceeded its size limit";
inline constexpr const char* kDownloadIntegrityMessage =
    "Download integrity check failed. Retry the download.";

// Largest body accepted, in bytes (a body of exactly this size is accepted).
inline constexpr uint64_t kDownloadSizeLimit = 150'000'000;

struct DownloadOptions {
  uint64_t size_limit = kDownloadSizeLimit;  // tests shorten it
};

// Returns the path ⟨directory⟩/⟨name⟩ holding a file whose lower-case hex SHA-256 is
// `expected`. An existing file with that digest is returned without any request;
// otherwise `url` is fetched (total limit: limits().download_total) into a fresh
// ⟨uuid⟩.part file in `directory`, hashed while it streams, synced, verified and only
// then renamed over the final name. No .part file survives the call; on failure the
// final name keeps whatever it held before. An upper-case `expected` never matches.
// Runs in the long-job pool.
Task<Result<std::string>> download_verified(std::shared_ptr<HttpClient> client, std::string url,
                                            std::string directory, std::string name,
                                            std::string expected, DownloadOptions options = {});

// The same on the calling thread (for the blocking pool or a command-line tool).
Result<std::string> download_verified_blocking(const HttpClient& client, const std::string& url,
                                               const std::string& directory,
                                               const std::string& name,
                                               const std::string& expected,
                                               DownloadOptions options = {});

// The error a reply with status 400 or above becomes (libcurl's own wording for a
// failed status), naming the status and the URL.
Error http_status_error(long status, const std::string& url);

}  // namespace cv
