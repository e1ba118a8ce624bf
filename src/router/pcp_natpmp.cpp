#include "router/pcp_natpmp.h"

#include <chrono>
#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/crypto.h"
#include "os/default_gateway.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;
namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

namespace {

// The lifetime asked of the gateway. The monitor renews every 45 s, or sooner when
// the gateway grants less (renew_by).
constexpr uint32_t kLeaseSeconds = 180;
constexpr Millis kFirstRetransmit{250};

// A request paired with the description of its reply. Callbacks learn only its index in the
// vector, so the order in which a caller lists its requests matters.
struct Outgoing {
  std::vector<uint8_t> bytes;
  PcpNatPmpExpectation expected;
};

}  // namespace

struct PcpNatPmpClient::Impl {
  ip::udp::socket socket;
  ip::udp::endpoint gateway;
  ip::address_v4 client_ip;  // what the gateway sees as our address (PCP's client field)
  bool udp = false;
  // Drawn once in create and reused for renewal and deletion: a PCP gateway ties the mapping to
  // it, so a fresh nonce would not reach the existing mapping.
  PcpNonce nonce{};
  // Written only by a successful probe; until then procure and deactivate speak NAT-PMP.
  bool use_pcp = false;
  bool natpmp_only = false;
  // Set by procure before it sends anything. Zero means no mapping was ever asked for, and
  // deactivate then sends nothing.
  uint16_t internal_port = 0;

  Impl(asio::any_io_executor ex) : socket(ex) {}

  // Sends each of `requests` in rounds (250 ms, then doubling) until `take`, called
  // with the index of the request a datagram answers, returns true, or the limit
  // passes (false). Datagrams from anywhere but the gateway's address and port, and
  // those that answer none of the requests, are dropped.
  Task<bool> exchange(const std::vector<Outgoing>& requests,
                      const std::function<bool(size_t, const PcpNatPmpReply&)>& take,
                      Millis limit) {
    auto ex = co_await asio::this_coro::executor;
    auto deadline = Clock::now() + limit;
    Millis wait = kFirstRetransmit;
    asio::steady_timer timer(ex);
    std::array<uint8_t, 1100> buf;
    while (Clock::now() < deadline) {
      // Every round sends all requests again, even one already answered, so a callback can see the
      // same reply twice and has to tolerate it.
      for (const auto& r : requests) {
        auto [ec, n] = co_await socket.async_send_to(asio::buffer(r.bytes), gateway,
                                                     asio::as_tuple(asio::use_awaitable));
        (void)ec;  // an unreachable gateway is retried like a lost datagram
        (void)n;
      }
      // The last round is cut at the deadline. With a 2 s limit the rounds start at about 0, 250,
      // 750 and 1750 ms, and the fourth waits 250 ms instead of 2 s.
      auto round_end = std::min(deadline, Clock::now() + wait);
      wait *= 2;
      while (Clock::now() < round_end) {
        ip::udp::endpoint from;
        timer.expires_at(round_end);
        // Whichever operation finishes first cancels the other, so no receive is still using buf
        // and from when the next pass starts one.
        auto got = co_await (socket.async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (got.index() == 1) break;
        auto [ec, n] = std::get<0>(got);
        if (ec) {
          // An ICMP error of an earlier datagram; wait out the round instead of spinning.
          timer.expires_at(round_end);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          break;
        }
        // A stray datagram does not lengthen the round, because round_end stays fixed while the
        // loop receives again.
        if (from != gateway) continue;
        std::span<const uint8_t> datagram(buf.data(), n);
        // One datagram can answer two requests; take then sees it once for each, in list order,
        // until it returns true.
        for (size_t i = 0; i < requests.size(); ++i) {
          auto reply = read_pcp_natpmp_reply(datagram, requests[i].expected);
          if (reply && take(i, *reply)) co_return true;
        }
      }
    }
    co_return false;
  }

  // Reads internal_port for both the request and its expectation, so procure must have stored it
  // first. Lifetime 0 makes the request a deletion.
  Outgoing pcp_map(uint16_t external, uint32_t lifetime) const {
    PcpNatPmpExpectation e{PcpNatPmpExpectation::Kind::PcpMap, nonce, udp, internal_port};
    return {pcp_map_request(nonce, udp, internal_port, external, lifetime, client_ip), e};
  }
  Outgoing natpmp_map(uint16_t external, uint32_t lifetime) const {
    PcpNatPmpExpectation e{PcpNatPmpExpectation::Kind::NatPmpMap, {}, udp, internal_port};
    return {natpmp_map_request(udp, internal_port, external, lifetime), e};
  }
  static Outgoing natpmp_address() {
    return {natpmp_address_request(), {PcpNatPmpExpectation::Kind::NatPmpAddress, {}, false, 0}};
  }
};

PcpNatPmpClient::PcpNatPmpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl. Destruction sends nothing to the
// gateway: without a prior deactivate the mapping stays there until its lease runs out.
PcpNatPmpClient::~PcpNatPmpClient() = default;

Result<std::shared_ptr<PcpNatPmpClient>> PcpNatPmpClient::create(asio::any_io_executor ex,
                                                                  ip::address_v4 local,
                                                                  const std::string& protocol,
                                                                  ip::udp::endpoint gateway,
                                                                  bool natpmp_only) {
  auto impl = std::make_unique<Impl>(ex);
  impl->gateway = gateway;
  impl->udp = protocol == "udp";
  impl->natpmp_only = natpmp_only;
  std::string nonce = random_bytes(impl->nonce.size());
  std::copy(nonce.begin(), nonce.end(), impl->nonce.begin());
  boost::system::error_code ec;
  impl->socket.open(ip::udp::v4(), ec);
  // Port 0 lets the system pick the source port, to which the gateway's replies return.
  if (!ec) impl->socket.bind(ip::udp::endpoint(local, 0), ec);
  if (ec) return Error(ec.message());
  impl->client_ip = local;
  if (local.is_unspecified()) {
    // The address the routing table picks towards the gateway is the one it sees.
    ip::udp::socket probe(ex);
    // Connecting a UDP socket sends no datagram; it only makes the system choose a route and with
    // it the local address.
    probe.connect(impl->gateway, ec);
    if (!ec) {
      auto own = probe.local_endpoint(ec);
      if (!ec) impl->client_ip = own.address().to_v4();
    }
    if (ec) return Error(ec.message());
  }
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<PcpNatPmpClient>(new PcpNatPmpClient(std::move(impl)));
}

Task<Result<PcpNatPmpProbe>> PcpNatPmpClient::probe(Millis limit) {
  PcpNatPmpProbe found;
  bool pcp_answered = false, natpmp_answered = false;
  std::vector<Outgoing> requests{Impl::natpmp_address()};
  // Counting PCP as answered lets the exchange end on the NAT-PMP reply alone.
  if (impl_->natpmp_only) pcp_answered = true;
  else
    requests.push_back(
        {pcp_announce_request(impl_->client_ip), {PcpNatPmpExpectation::Kind::PcpAnnounce}});
  // The returned flag is ignored: when PCP stays silent the exchange runs to its limit, yet a
  // NAT-PMP answer noted in found still counts.
  co_await impl_->exchange(
      requests,
      [&](size_t i, const PcpNatPmpReply& reply) {
        // A NAT-PMP "unsupported version" datagram of 8 bytes or more (00 80 00 01 ...) also
        // matches request 0, as a failed address reply. Index 0 therefore first sets natpmp to
        // false, and index 1 then sets it to true; the announcement has to stay second in the
        // list.
        if (i == 1) {
          pcp_answered = true;
          found.pcp = !reply.natpmp_only && reply.result == 0;
          if (reply.natpmp_only) found.natpmp = true;
        } else {
          natpmp_answered = true;
          found.natpmp = reply.result == 0;
        }
        // PCP is what will be used when it answers; NAT-PMP needs no more wait once
        // PCP has been turned down too.
        return found.pcp || (pcp_answered && natpmp_answered);
      },
      limit);
  if (!found.pcp && !found.natpmp) co_return Error(kPcpUnadvertisedText);
  impl_->use_pcp = found.pcp;
  co_return found;
}

Task<Status> PcpNatPmpClient::procure(uint16_t internal_port, uint16_t external, Millis limit) {
  impl_->internal_port = internal_port;
  // A renewal asks for the port it holds, so that the gateway keeps it.
  uint16_t suggested = external_ ? external_->port : external;
  std::optional<RouterEndpoint> granted;
  std::optional<uint16_t> refused;
  uint32_t lifetime = 0;
  auto sent = Clock::now();
  if (impl_->use_pcp) {
    std::vector<Outgoing> requests{impl_->pcp_map(suggested, kLeaseSeconds)};
    co_await impl_->exchange(
        requests,
        [&](size_t, const PcpNatPmpReply& reply) {
          if (reply.result != 0) {
            refused = reply.result;
          } else {
            granted = RouterEndpoint{reply.external_ip, reply.external_port};
            lifetime = reply.lifetime;
          }
          return true;
        },
        limit);
  } else {
    std::optional<ip::address_v4> address;
    std::optional<uint16_t> port;
    std::vector<Outgoing> requests{impl_->natpmp_map(suggested, kLeaseSeconds),
                                   Impl::natpmp_address()};
    co_await impl_->exchange(
        requests,
        [&](size_t i, const PcpNatPmpReply& reply) {
          if (reply.result != 0) {
            refused = reply.result;
            return true;
          }
          if (i == 0) {
            port = reply.external_port;
            lifetime = reply.lifetime;
          } else {
            address = reply.external_ip;
          }
          return address && port;
        },
        limit);
    if (address && port) granted = RouterEndpoint{*address, *port};
  }
  external_.reset();
  renew_by_.reset();
  if (granted && granted->port != 0) {
    external_ = granted;
    renew_by_ = sent + std::chrono::milliseconds(int64_t{lifetime} * 1000 * 7 / 16);
    co_return Status{};
  }
  if (refused) co_return Error("The router refused the mapping (result " + std::to_string(*refused) + ")");
  co_return Error("The router did not answer the mapping request");
}

Task<Status> PcpNatPmpClient::renew(Millis limit) {
  // Without a held address this suggests port 0, which leaves the choice to the gateway.
  co_return co_await procure(impl_->internal_port, external_ ? external_->port : 0, limit);
}

Task<Status> PcpNatPmpClient::deactivate(Millis limit) {
  // A request whose answer was lost may still have made a mapping: delete whenever
  // one was asked for.
  if (impl_->internal_port == 0) co_return Status{};
  std::optional<uint16_t> result;
  std::vector<Outgoing> requests{impl_->use_pcp ? impl_->pcp_map(0, 0) : impl_->natpmp_map(0, 0)};
  bool answered = co_await impl_->exchange(
      requests,
      [&](size_t, const PcpNatPmpReply& reply) {
        result = reply.result;
        return true;
      },
      limit);
  if (!answered) co_return Error(kPcpCleanupTimedOutText);
  if (*result == 0) {
    external_.reset();
    renew_by_.reset();
  }
  co_return Status{};
}

Task<Result<std::shared_ptr<PcpNatPmpClient>>> acquire_pcp_natpmp_lease(
    RouterEndpoint local, const std::string& protocol, uint16_t external, bool exact_port,
    RouterSeams seams) {
  auto ex = co_await asio::this_coro::executor;
  // An IPv6 listener gives the unspecified IPv4 address, which makes create look up the source
  // address by route.
  ip::address_v4 source = local.address.is_v4() ? local.address.to_v4() : ip::address_v4::any();
  ip::udp::endpoint gateway(ip::address_v4::any(), seams.pcp_port);
  if (seams.pcp_gateway) {
    gateway.address(*seams.pcp_gateway);
  } else {
    // The routing table is a file read on Linux: not on a worker.
    auto job = [] { return default_gateway_v4(); };
    auto found = co_await run_blocking(std::move(job));
    if (!found) co_return Error(kPcpUnadvertisedText).caused_by(found.error().joined());
    gateway.address(*found);
  }
  auto created = PcpNatPmpClient::create(ex, source, protocol, gateway, seams.natpmp_only);
  if (!created) co_return Error(kPcpUnadvertisedText).caused_by(created.error().joined());
  auto client = std::move(*created);
  // No mapping has been requested yet, so a failed probe needs no release.
  if (auto probed = co_await client->probe(limits().pcp_probe); !probed)
    co_return std::move(probed).error();
  Status procured = co_await client->procure(local.port, external, limits().pcp_first_address);
  auto address = client->external_address();
  // If 8443 was asked for and 8444 granted, the lease is returned without exact_port and given up
  // with it.
  if (procured && address && (!exact_port || address->port == external)) co_return client;
  // Runs after a failed procure too, because a mapping may exist although its answer was lost. A
  // cleanup error takes precedence over the general text, as it tells of a mapping that may
  // remain.
  Status released = co_await release_pcp_natpmp_lease(client);
  if (!released) co_return std::move(released).error();
  co_return Error(kPcpUnavailableText);
}

Task<Status> release_pcp_natpmp_lease(std::shared_ptr<PcpNatPmpClient> client) {
  if (Status s = co_await client->deactivate(limits().pcp_release_probe); !s)
    co_return std::move(s).error();
  if (client->external_address()) co_return Error(kPcpStillActiveText);
  co_return Status{};
}

}  // namespace cv
