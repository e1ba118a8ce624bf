// Name resolution for the relay proxy's outside peers (the account service and the
// relay gateway) that never holds anybody up: getaddrinfo cannot be interrupted, so
// each look-up runs on a thread of its own and the caller waits only until its
// deadline or its cancellation. A look-up given up on finishes on its thread and its
// answer is dropped.
#pragma once

#include <chrono>
#include <functional>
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

// Opens `socket` close-on-exec and connects it to one of `endpoints`, in order, until
// one answers or `stopped()` says the caller has given up (its deadline passed or it
// was cancelled, which also aborts the connect in progress). The last failure, or
// host_not_found when there was nothing to try.
Task<boost::system::error_code> connect_any(asio::ip::tcp::socket& socket,
                                            const std::vector<asio::ip::tcp::endpoint>& endpoints,
                                            std::function<bool()> stopped);

}  // namespace cv
