// Name resolution for the relay proxy's outside peers (the account service and the
// relay gateway) that never holds anybody up: getaddrinfo cannot be interrupted, so
// each look-up runs on a thread of its own and the caller waits only until its
// deadline or its cancellation. A look-up given up on finishes on its thread and its
// answer is dropped.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/cancel.h"
#include "common/result.h"
#include "common/runtime.h"

namespace cv {

inline constexpr const char* kLookupDeadlineText = "deadline has elapsed";
inline constexpr const char* kLookupCancelledText = "cancelled";

// The TCP endpoints of `host` (a name; address literals need no look-up) on `port`,
// in the resolver's order. Fails with the resolver's words, kLookupDeadlineText once
// `deadline` has passed, or kLookupCancelledText as soon as `cancel` fires. Await it
// on a strand.
Task<Result<std::vector<asio::ip::tcp::endpoint>>> lookup_host(
    std::string host, uint16_t port, std::chrono::steady_clock::time_point deadline,
    CancellationToken cancel);

}  // namespace cv
