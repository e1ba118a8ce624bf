// The HTTPS runtime in the data directory: tls/caddy, installed once from the pinned
// Caddy release archive and kept for good (its presence means it is installed).
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "platform/releases.h"
#include "common/runtime.h"
#include "http_client.h"

namespace cv {

inline constexpr const char* kEdgeUnpackFailedText = "Could not unpack the HTTPS runtime.";
inline constexpr const char* kEdgeUnpinnedText =
    "This build has no verified HTTPS runtime for this platform. Place a Caddy 2.11.9 "
    "executable at tls/caddy in the installation directory.";

// Creates tls/ and, unless tls/caddy exists (any kind of entry), downloads the
// archive of `table` into the data directory (an archive already there with the pinned digest
// is reused), unpacks it into tls/incoming with `tar` from the search path and moves
// the executable to tls/caddy. What a failure leaves in place stays for the next try.
Task<Status> install_https_runtime(std::shared_ptr<HttpClient> client, std::string data_dir,
                                   ReleaseTable table);

}  // namespace cv
