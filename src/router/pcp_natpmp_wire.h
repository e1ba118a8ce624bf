// The PCP (RFC 6887) and NAT-PMP (RFC 6886) messages this system exchanges with the
// default gateway on UDP port 5351: the requests it builds and the one reader that
// decides whether a datagram is the reply to a given request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

namespace cv {

inline constexpr uint16_t kPcpServerPort = 5351;

using PcpNonce = std::array<uint8_t, 12>;

// What a request asked, so that only its own reply is taken.
struct PcpNatPmpExpectation {
  enum class Kind { PcpAnnounce, PcpMap, NatPmpAddress, NatPmpMap } kind = Kind::PcpAnnounce;
  PcpNonce nonce{};            // PcpMap
  bool udp = false;            // PcpMap, NatPmpMap
  uint16_t internal_port = 0;  // PcpMap, NatPmpMap
};

// A reply that answers the expectation. `result` is the protocol's result code (0 is
// success); a PCP server that speaks only NAT-PMP answers a PCP request with a
// NAT-PMP "unsupported version" reply, reported with `natpmp_only` set.
struct PcpNatPmpReply {
  uint16_t result = 0;
  bool natpmp_only = false;
  uint32_t lifetime = 0;
  boost::asio::ip::address_v4 external_ip;  // PcpMap, NatPmpAddress
  uint16_t external_port = 0;               // PcpMap, NatPmpMap
};

std::vector<uint8_t> pcp_announce_request(const boost::asio::ip::address_v4& client);
// A MAP request for `internal_port`; lifetime 0 deletes the mapping of that nonce.
std::vector<uint8_t> pcp_map_request(const PcpNonce& nonce, bool udp, uint16_t internal_port,
                                     uint16_t suggested_external, uint32_t lifetime,
                                     const boost::asio::ip::address_v4& client);
std::vector<uint8_t> natpmp_address_request();
std::vector<uint8_t> natpmp_map_request(bool udp, uint16_t internal_port,
                                        uint16_t suggested_external, uint32_t lifetime);

// The reply to `expected`, or nullopt for anything else (wrong size, version, opcode,
// nonce, protocol or port; a request; a truncated datagram).
std::optional<PcpNatPmpReply> read_pcp_natpmp_reply(std::span<const uint8_t> datagram,
                                                    const PcpNatPmpExpectation& expected);

}  // namespace cv
