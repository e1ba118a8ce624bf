// The PCP/NAT-PMP reader takes a datagram only as the reply to the request it
// answers; requests are laid out as the RFCs say.
#include "router/pcp_natpmp_wire.h"

#include <gtest/gtest.h>

#include <functional>

namespace cv {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = PcpNatPmpExpectation::Kind;
namespace ip = boost::asio::ip;

// Twelve different values, so a nonce copied from the wrong offset does not compare equal.
const PcpNonce kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The reply miniupnpd sends to our MAP request for TCP 41000 -> 11.22.33.1:41000.
Bytes pcp_map_reply() {
  // Version 2, then 0x81, the reply bit 0x80 with opcode 1. Byte 3 is the result, bytes 4 to 7 the
  // lifetime of 180 s and bytes 8 to 11 the router's epoch time.
  Bytes d = {2, 0x81, 0, 0, 0, 0, 0, 180, 0, 0, 0, 9};
  d.insert(d.end(), 12, 0);
  d.insert(d.end(), kNonce.begin(), kNonce.end());
  // Protocol 6 is TCP, followed by three reserved bytes and the internal and external ports:
  // 0xa028 = 160 * 256 + 40 = 41000.
  d.insert(d.end(), {6, 0, 0, 0, 0xa0, 0x28, 0xa0, 0x28});
  // Ten zeros and 0xff 0xff make the address an IPv4-mapped one and bring the reply to 60 bytes.
  d.insert(d.end(), 10, 0);
  d.insert(d.end(), {0xff, 0xff, 11, 22, 33, 1});
  return d;
}
// The external port is 0xa029 = 41001, unlike the internal 41000, so a reader that mixes up the
// two is caught.
Bytes natpmp_map_reply() { return {0, 0x82, 0, 0, 0, 0, 0, 9, 0xa0, 0x28, 0xa0, 0x29, 0, 0, 0, 180}; }
Bytes natpmp_address_reply() { return {0, 0x80, 0, 0, 0, 0, 0, 0x5a, 11, 22, 33, 1}; }

TEST(PcpNatPmpWire, RequestsHaveTheRfcLayout) {
  Bytes map = pcp_map_request(kNonce, false, 41000, 41000, 180, ip::make_address_v4("192.168.77.2"));
  ASSERT_EQ(map.size(), 60u);
  EXPECT_EQ(map[0], 2);
  EXPECT_EQ(map[1], 1);
  EXPECT_EQ(Bytes(map.begin() + 4, map.begin() + 8), (Bytes{0, 0, 0, 180}));
  // The client address fills bytes 8 to 23; these are the last six of its IPv4-mapped form.
  EXPECT_EQ(Bytes(map.begin() + 18, map.begin() + 24), (Bytes{0xff, 0xff, 192, 168, 77, 2}));
  EXPECT_EQ(Bytes(map.begin() + 24, map.begin() + 36), Bytes(kNonce.begin(), kNonce.end()));
  EXPECT_EQ(map[36], 6);
  EXPECT_EQ(Bytes(map.begin() + 40, map.begin() + 44), (Bytes{0xa0, 0x28, 0xa0, 0x28}));
  // An announcement is the bare 24-byte header, with no data for the opcode.
  EXPECT_EQ(pcp_announce_request(ip::make_address_v4("192.168.77.2")).size(), 24u);
  EXPECT_EQ(natpmp_address_request(), (Bytes{0, 0}));
  // `true` selects UDP, which is opcode 1 here; TCP is 2.
  EXPECT_EQ(natpmp_map_request(true, 41000, 41001, 0),
            (Bytes{0, 1, 0, 0, 0xa0, 0x28, 0xa0, 0x29, 0, 0, 0, 0}));
}

TEST(PcpNatPmpWire, OnlyTheAnswerToTheRequestIsTaken) {
  PcpNatPmpExpectation pcp{Kind::PcpMap, kNonce, false, 41000};
  PcpNatPmpExpectation natpmp{Kind::NatPmpMap, {}, false, 41000};
  PcpNatPmpExpectation address{Kind::NatPmpAddress};
  struct Case {
    const char* what;
    Bytes datagram;
    PcpNatPmpExpectation expected;
    bool taken;
  };
  // Takes the datagram by value, so each case starts from an intact reply and differs only in what
  // `f` changes.
  auto edit = [](Bytes d, std::function<void(Bytes&)> f) {
    f(d);
    return d;
  };
  // The edits follow the layout above: byte 30 lies in the nonce (24 to 35), 36 is the protocol,
  // 41 the low byte of the internal port, and 54 the first 0xff, without which the address is no
  // longer IPv4-mapped. In the NAT-PMP reply byte 9 is the low byte of the internal port.
  const std::vector<Case> cases = {
      {"PCP reply", pcp_map_reply(), pcp, true},
      {"PCP other nonce", edit(pcp_map_reply(), [](Bytes& d) { d[30] ^= 1; }), pcp, false},
      {"PCP other protocol", edit(pcp_map_reply(), [](Bytes& d) { d[36] = 17; }), pcp, false},
      {"PCP other internal port", edit(pcp_map_reply(), [](Bytes& d) { d[41] ^= 1; }), pcp, false},
      {"PCP other opcode", edit(pcp_map_reply(), [](Bytes& d) { d[1] = 0x82; }), pcp, false},
      {"PCP request echoed", edit(pcp_map_reply(), [](Bytes& d) { d[1] = 0x01; }), pcp, false},
      {"PCP version 3", edit(pcp_map_reply(), [](Bytes& d) { d[0] = 3; }), pcp, false},
      {"PCP truncated", edit(pcp_map_reply(), [](Bytes& d) { d.resize(40); }), pcp, false},
      {"PCP IPv6 external address", edit(pcp_map_reply(), [](Bytes& d) { d[54] = 0; }), pcp, false},
      {"PCP refusal keeps the nonce check",
       edit(pcp_map_reply(), [](Bytes& d) { d[3] = 2; d[30] ^= 1; }), pcp, false},
      {"NAT-PMP refusal of a PCP request", {0, 0x81, 0, 1, 0, 0, 0, 1}, pcp, true},
      {"NAT-PMP reply", natpmp_map_reply(), natpmp, true},
      {"NAT-PMP reply for UDP", edit(natpmp_map_reply(), [](Bytes& d) { d[1] = 0x81; }), natpmp, false},
      {"NAT-PMP other internal port", edit(natpmp_map_reply(), [](Bytes& d) { d[9] ^= 1; }), natpmp, false},
      {"NAT-PMP too long", edit(natpmp_map_reply(), [](Bytes& d) { d.push_back(0); }), natpmp, false},
      {"NAT-PMP address", natpmp_address_reply(), address, true},
      {"NAT-PMP address truncated", Bytes{0, 0x80, 0, 0, 0, 0}, address, false},
      {"a PCP reply is no NAT-PMP answer", pcp_map_reply(), natpmp, false},
      {"empty", {}, pcp, false},
  };
  for (const auto& c : cases) {
    auto reply = read_pcp_natpmp_reply(c.datagram, c.expected);
    EXPECT_EQ(reply.has_value(), c.taken) << c.what;
  }
  auto pcp_reply = read_pcp_natpmp_reply(pcp_map_reply(), pcp);
  ASSERT_TRUE(pcp_reply);
  EXPECT_EQ(pcp_reply->result, 0);
  EXPECT_EQ(pcp_reply->external_ip.to_string(), "11.22.33.1");
  EXPECT_EQ(pcp_reply->external_port, 41000);
  auto mapped = read_pcp_natpmp_reply(natpmp_map_reply(), natpmp);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->external_port, 41001);
  // A version 0 reply with result 1, unsupported version, carries no nonce to compare. It is still
  // taken as an answer to a PCP request, because it tells that the router speaks only NAT-PMP.
  auto refused = read_pcp_natpmp_reply(Bytes{0, 0x81, 0, 1, 0, 0, 0, 1}, pcp);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->natpmp_only);
}

}  // namespace
}  // namespace cv
