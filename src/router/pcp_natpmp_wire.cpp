/*
 * Builds PCP and NAT-PMP requests byte by byte in network order and matches received datagrams
 * against what a request expects. The request builders share the put helpers, and PCP ones start
 * from pcp_header. read_pcp_natpmp_reply picks read_pcp or read_natpmp by the expectation's kind;
 * these check size, version and opcode before reading further fields. A nonzero result code is
 * still a reply, so callers must look at result before using the address or port.
 */
#include "router/pcp_natpmp_wire.h"

#include <algorithm>

namespace cv {

namespace {

constexpr uint8_t kPcpVersion = 2;
constexpr uint8_t kNatPmpVersion = 0;
constexpr uint8_t kOpAnnounce = 0;
constexpr uint8_t kOpMap = 1;
constexpr uint8_t kReplyBit = 0x80;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
// Version, opcode, two more bytes, a 4-byte lifetime and a 16-byte address: 24 bytes.
constexpr size_t kPcpHeader = 24;
// Nonce 12, protocol 1, reserved 3, two ports 4 and external address 16: 36 bytes, so a whole MAP
// message has 60.
constexpr size_t kPcpMapBody = 36;
constexpr uint16_t kNatPmpUnsupportedVersion = 1;

// High byte first: 5351 (0x14E7) becomes 14 E7.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}
// An IPv4 address as PCP carries it: the IPv4-mapped IPv6 form.
void put_mapped(std::vector<uint8_t>& out, const boost::asio::ip::address_v4& a) {
  out.insert(out.end(), 10, 0);
  out.push_back(0xff);
  out.push_back(0xff);
  auto b = a.to_bytes();
  out.insert(out.end(), b.begin(), b.end());
}
// Does no bounds check; callers have to compare the datagram's size first.
uint16_t get16(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint16_t>((d[at] << 8) | d[at + 1]);
}
uint32_t get32(std::span<const uint8_t> d, size_t at) {
  // The cast comes before the shift because a uint16_t would be promoted to int, and a high half
  // of 0x8000 or more would not fit after shifting.
  return (static_cast<uint32_t>(get16(d, at)) << 16) | get16(d, at + 2);
}
// The IPv4 address of an IPv4-mapped field; nullopt for any other IPv6 address.
std::optional<boost::asio::ip::address_v4> get_mapped(std::span<const uint8_t> d, size_t at) {
  for (size_t i = 0; i < 10; ++i)
    if (d[at + i] != 0) return std::nullopt;
  if (d[at + 10] != 0xff || d[at + 11] != 0xff) return std::nullopt;
  return boost::asio::ip::address_v4({d[at + 12], d[at + 13], d[at + 14], d[at + 15]});
}

std::vector<uint8_t> pcp_header(uint8_t opcode, uint32_t lifetime,
                                const boost::asio::ip::address_v4& client) {
  std::vector<uint8_t> out{kPcpVersion, opcode, 0, 0};
  put32(out, lifetime);
  put_mapped(out, client);
  return out;
}

// NAT-PMP states the protocol only through the opcode. Request 2 (TCP) is answered with 0x82, so a
// UDP reply, 0x81, cannot match it.
uint8_t natpmp_map_opcode(bool udp) { return udp ? 1 : 2; }

// A NAT-PMP server's answer to a PCP request: version 0, the request's opcode with
// the reply bit, result "unsupported version".
std::optional<PcpNatPmpReply> natpmp_refusal_of_pcp(std::span<const uint8_t> d, uint8_t opcode) {
  if (d.size() < 4 || d[0] != kNatPmpVersion || d[1] != (kReplyBit | opcode)) return std::nullopt;
  if (get16(d, 2) != kNatPmpUnsupportedVersion) return std::nullopt;
  PcpNatPmpReply reply;
  reply.result = kNatPmpUnsupportedVersion;
  reply.natpmp_only = true;
  return reply;
}

std::optional<PcpNatPmpReply> read_pcp(std::span<const uint8_t> d, uint8_t opcode,
                                       const PcpNatPmpExpectation& expected) {
  // Version 0 is tested before the PCP size checks, because a NAT-PMP refusal is shorter than a
  // PCP header and would be dropped there.
  if (!d.empty() && d[0] == kNatPmpVersion) return natpmp_refusal_of_pcp(d, opcode);
  if (d.size() < kPcpHeader || d.size() > 1100 || d.size() % 4 != 0) return std::nullopt;
  if (d[0] != kPcpVersion || d[1] != (kReplyBit | opcode)) return std::nullopt;
  PcpNatPmpReply reply;
  reply.result = d[3];
  reply.lifetime = get32(d, 4);
  // An announcement has no body, so nothing beyond version and opcode ties the reply to its
  // request.
  if (opcode == kOpAnnounce) return reply;
  // Refusals need the full 60 bytes as well, since the nonce, protocol and port below are compared
  // whatever the result.
  if (d.size() < kPcpHeader + kPcpMapBody) return std::nullopt;
  size_t body = kPcpHeader;
  if (!std::equal(expected.nonce.begin(), expected.nonce.end(), d.begin() + body))
    return std::nullopt;
  if (d[body + 12] != (expected.udp ? kProtoUdp : kProtoTcp)) return std::nullopt;
  if (get16(d, body + 16) != expected.internal_port) return std::nullopt;
  reply.external_port = get16(d, body + 18);
  // The address is read only on success; a refusal is accepted whatever that field holds, and
  // external_ip keeps its default.
  if (reply.result == 0) {
    auto ip = get_mapped(d, body + 20);
    if (!ip) return std::nullopt;  // an IPv6 external address cannot carry an IPv4 publication
    reply.external_ip = *ip;
  }
  return reply;
}

std::optional<PcpNatPmpReply> read_natpmp(std::span<const uint8_t> d, uint8_t opcode,
                                          const PcpNatPmpExpectation& expected) {
  if (d.size() < 4 || d[0] != kNatPmpVersion || d[1] != (kReplyBit | opcode)) return std::nullopt;
  PcpNatPmpReply reply;
  reply.result = get16(d, 2);
  if (opcode == 0) {
    // A success must have exactly 12 bytes. A refusal may stop after 8, as it has no address to
    // give.
    if (d.size() != 12) return reply.result != 0 && d.size() >= 8 ? std::optional(reply)
                                                                  : std::nullopt;
    reply.external_ip = boost::asio::ip::address_v4({d[8], d[9], d[10], d[11]});
    return reply;
  }
  // A refusal of another length, at least 8 bytes, is taken without comparing the internal port; a
  // 16-byte one goes through the comparison below.
  if (d.size() != 16) return reply.result != 0 && d.size() >= 8 ? std::optional(reply)
                                                                : std::nullopt;
  if (get16(d, 8) != expected.internal_port) return std::nullopt;
  reply.external_port = get16(d, 10);
  reply.lifetime = get32(d, 12);
  return reply;
}

}  // namespace

std::vector<uint8_t> pcp_announce_request(const boost::asio::ip::address_v4& client) {
  return pcp_header(kOpAnnounce, 0, client);
}

std::vector<uint8_t> pcp_map_request(const PcpNonce& nonce, bool udp, uint16_t internal_port,
                                     uint16_t suggested_external, uint32_t lifetime,
                                     const boost::asio::ip::address_v4& client) {
  std::vector<uint8_t> out = pcp_header(kOpMap, lifetime, client);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.push_back(udp ? kProtoUdp : kProtoTcp);
  // Three reserved bytes bring the ports to offset 40 of the message, where read_pcp looks for the
  // internal port in the reply.
  out.insert(out.end(), 3, 0);
  put16(out, internal_port);
  put16(out, suggested_external);
  // No suggested external address: the all-zero IPv4-mapped address.
  put_mapped(out, boost::asio::ip::address_v4::any());
  return out;
}

std::vector<uint8_t> natpmp_address_request() { return {kNatPmpVersion, 0}; }

std::vector<uint8_t> natpmp_map_request(bool udp, uint16_t internal_port,
                                        uint16_t suggested_external, uint32_t lifetime) {
  // The two zero bytes are reserved; with ports and lifetime the request comes to 12 bytes.
  std::vector<uint8_t> out{kNatPmpVersion, natpmp_map_opcode(udp), 0, 0};
  put16(out, internal_port);
  put16(out, suggested_external);
  put32(out, lifetime);
  return out;
}

std::optional<PcpNatPmpReply> read_pcp_natpmp_reply(std::span<const uint8_t> d,
                                                    const PcpNatPmpExpectation& expected) {
  using Kind = PcpNatPmpExpectation::Kind;
  // There is no default case, so compilers that check enum switches can point out a kind added
  // later.
  switch (expected.kind) {
    case Kind::PcpAnnounce: return read_pcp(d, kOpAnnounce, expected);
    case Kind::PcpMap: return read_pcp(d, kOpMap, expected);
    case Kind::NatPmpAddress: return read_natpmp(d, 0, expected);
    case Kind::NatPmpMap: return read_natpmp(d, natpmp_map_opcode(expected.udp), expected);
  }
  return std::nullopt;
}

}  // namespace cv
