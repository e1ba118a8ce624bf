/*
 * Derives the bridge key and lays out the hello and the datagram length prefix, as plain functions
 * that keep no state.
 */
#include "transport/bridge_protocol.h"

#include <cstring>

#include "common/agent_contract.h"
#include "common/crypto.h"

namespace cv {

std::string bridge_key(std::string_view agent_key) {
  std::string text(agent_key);
  text += kBridgeKeySuffix;
  return sha256_hex(text);
}

std::array<uint8_t, kBridgeHelloSize> encode_bridge_hello(std::string_view key, char kind,
                                                          uint16_t port) {
  std::array<uint8_t, kBridgeHelloSize> hello{};
  // A shorter key leaves zero bytes up to the kind; a longer one is cut at 64.
  std::memcpy(hello.data(), key.data(), std::min(key.size(), kBridgeKeySize));
  hello[64] = static_cast<uint8_t>(kind);
  hello[65] = static_cast<uint8_t>(port >> 8);
  hello[66] = static_cast<uint8_t>(port & 0xff);
  return hello;
}

std::array<uint8_t, 2> encode_frame_length(size_t size) {
  // A size of 300 gives the bytes 1 and 44.
  return {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xff)};
}

}  // namespace cv
