// Constants the service and the workload agent (and the install script) must agree
// on. A test checks the install script's copies against these.
#pragma once

namespace cv {

// Prepended to the nonce of an identity proof, so that the proof HMAC never
// coincides with any other use of the agent credential as a key. 16 ASCII bytes.
inline constexpr char kAgentIdentityPrefix[] = "corvantis-ident:";
static_assert(sizeof(kAgentIdentityPrefix) - 1 == 16);

// Appended to the agent credential before hashing it into the port-bridge key.
// 4 ASCII bytes.
inline constexpr char kBridgeKeySuffix[] = ":pbr";
static_assert(sizeof(kBridgeKeySuffix) - 1 == 4);

// The workload agent's fixed port inside the VM (forwarded to the host loopback).
inline constexpr unsigned short kAgentPort = 18742;
// The port bridge's fixed port.
inline constexpr unsigned short kBridgePort = 18745;

}  // namespace cv
