// One relayed connection between the relay gateway and a proxy rule's local target.
// The flow opens its flow socket (the flow id as bearer credential) before the local
// side, so a target that refuses shows to the gateway as a flow socket that opens
// and then closes. A TCP flow carries a byte stream, one binary message per local
// read, with the text "fin" for a half-close in either direction; a UDP flow carries
// one datagram per binary message. Each direction finishes one message or datagram
// before it reads the next, so a slow peer slows the other side's reads down; there
// is no other buffering. A flow reports nothing: whatever goes wrong ends it, and an
// ended flow drops both sides without a close frame.
#pragma once

#include <cstddef>
#include <string>

#include <boost/url/url.hpp>

#include "common/cancel.h"
#include "common/runtime.h"
#include "proxy/resource.h"

namespace cv {

inline constexpr const char* kFlowPath = "/v1/flow";
inline constexpr const char* kFinMessage = "fin";
// One local read, and the largest datagram sent to a UDP target.
inline constexpr size_t kFlowBuffer = 65'535;
inline constexpr size_t kFlowDatagramLimit = 65'507;

// The flow task for the gateway's flow `id` (64 hex characters as received) of a rule
// publishing `resource`. Returns once the flow has ended; cancelling `cancel` ends it
// at once. Run it on a strand of its own.
Task<void> run_proxy_flow(boost::urls::url gateway, std::string id, Resource resource,
                          CancellationToken cancel);

}  // namespace cv
