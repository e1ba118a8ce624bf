// The PCP/NAT-PMP reply reader on arbitrary datagrams, against each kind of request:
// it never crashes, and what it takes as the answer to a PCP MAP request carries the
// request's nonce, protocol and internal port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "router/pcp_natpmp_wire.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Kind = cv::PcpNatPmpExpectation::Kind;
  std::span<const uint8_t> datagram(data, size);
  const cv::PcpNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (Kind kind : {Kind::PcpAnnounce, Kind::PcpMap, Kind::NatPmpAddress, Kind::NatPmpMap}) {
    for (bool udp : {false, true}) {
      cv::PcpNatPmpExpectation expected{kind, nonce, udp, 41000};
      auto reply = cv::read_pcp_natpmp_reply(datagram, expected);
      if (!reply || kind != Kind::PcpMap || reply->natpmp_only) continue;
      check(size >= 60 && data[0] == 2 && data[1] == 0x81);
      for (size_t i = 0; i < nonce.size(); ++i) check(data[24 + i] == nonce[i]);
      check(data[36] == (udp ? 17 : 6));
      check(((data[40] << 8) | data[41]) == 41000);
    }
  }
  return 0;
}
