// The wire format between the host's port transport and the guest's port bridge on
// 127.0.0.1:18745. Every connection opens with a 67-byte hello: the bridge key (64
// ASCII bytes), the kind ("T" byte stream, "U" datagrams) and the port (2 bytes
// big-endian). A "T" connection then carries the raw stream; a "U" connection
// carries datagrams, each framed as a 2-byte big-endian length and that many bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cv {

inline constexpr size_t kBridgeKeySize = 64;
inline constexpr size_t kBridgeHelloSize = 67;
inline constexpr char kBridgeKindStream = 'T';
inline constexpr char kBridgeKindDatagram = 'U';
// The largest datagram a frame (and the host's receive buffer) carries.
inline constexpr size_t kMaxBridgeDatagram = 65535;

// The bridge key for an agent credential: lower-case hex SHA-256 of the credential
// followed by kBridgeKeySuffix. The install script writes the same value into the VM.
std::string bridge_key(std::string_view agent_key);

// The hello that opens a connection to the bridge.
std::array<uint8_t, kBridgeHelloSize> encode_bridge_hello(std::string_view key, char kind,
                                                          uint16_t port);

// The 2-byte big-endian length that precedes a datagram of `size` bytes (at most
// kMaxBridgeDatagram).
std::array<uint8_t, 2> encode_frame_length(size_t size);

}  // namespace cv
