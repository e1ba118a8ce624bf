#include "network/monitor.h"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include "common/limits.h"
#include "edge/edge_options.h"
#include "network/host_firewall.h"
#include "address/public_host.h"
#include "network/relay.h"
#include "network/rule.h"
#include "network/socket_address.h"
#include "transport/tcp_pair.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;
namespace ip = boost::asio::ip;
namespace ssl = boost::asio::ssl;
using Clock = std::chrono::steady_clock;

namespace {


// The renewal under its limit; nullopt when it timed out or failed.
Task<std::optional<RouterEndpoint>> renew(std::shared_ptr<RouterMapping> mapping) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, limits().router_refresh);
  // Whichever finishes first cancels the other, so index 1 means the limit ran out. A renewal that
  // reports an error still counts as finishing and is caught below.
  auto got = co_await (refresh_router_mapping(std::move(mapping)) ||
                       limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() == 1) co_return std::nullopt;
  auto renewed = std::move(std::get<0>(got));
  if (!renewed) co_return std::nullopt;
  co_return *renewed;
}

// The lease step of a pass: renews the mapping and follows a new public address
// with the HTTPS edge. False when the publication can no longer work.
Task<bool> renew_mapping(MonitorInput& in) {
  auto renewed = co_await renew(in.mapping);
  if (!renewed || !is_public_ip(renewed->address)) {
    in.status->set("router", kStatusLeaseUnavailable);
    co_return false;
  }
  in.status->set("router", "Mapped to " + socket_address_text(renewed->address, renewed->port));
  std::string ip = ip_text(renewed->address);
  if (in.worker && in.hostname.empty() && ip != in.edge_host) {
    co_await stop_https_worker(std::move(in.worker));
    in.edge_host = ip;
    auto worker = co_await ensure_https_edge(in.state, in.edge_host, in.sources);
    if (!worker) co_return false;
    in.worker = std::move(*worker);
  }
  co_return true;
}

// One pass; false when the publication can no longer work and must be torn down.
Task<bool> run_pass(MonitorInput& in) {
  if (in.mapping) {
    if (!co_await renew_mapping(in)) co_return false;
  }
  if (in.worker) {
    auto exited = https_worker_exited(*in.worker);
    if (exited && *exited) {
      in.status->set("tls", kStatusHttpsStopped);
      co_return false;
    }
    bool trusted = co_await probe_edge_certificate(in.edge_host);
    in.status->set("tls", trusted ? "Trusted HTTPS on " + in.edge_host
                                  : std::string(kStatusAwaitingCertificate));
  }
  co_return true;
}

// When the lease must be renewed before the next pass: a PCP/NAT-PMP router may grant
// less than twice the period, and would drop the mapping between passes. Never
// sooner than lease_renewal_min from now.
std::optional<Clock::time_point> early_renewal(const MonitorInput& in, Clock::time_point next_pass) {
  if (!in.mapping) return std::nullopt;
  auto due = router_mapping_renew_by(*in.mapping);
  if (!due) return std::nullopt;
  auto at = std::max(*due, Clock::now() + limits().lease_renewal_min);
  if (at >= next_pass) return std::nullopt;
  return at;
}

Task<void> tear_down(MonitorInput& in) {
  in.child.cancel();
  if (in.worker) co_await stop_https_worker(std::move(in.worker));
  if (in.mapping) co_await release_router_mapping_bounded(std::move(in.mapping));
  in.status->set("host", kStatusClosed);
  // A remover (which cancelled the token) releases the host rule itself.
  if (in.firewall && !in.token.cancelled()) {
    Status released =
        co_await sync_host_rule(in.state, in.id, in.address, in.port, in.udp, false);
    in.status->set("firewall", released ? kStatusHostRuleRemoved : kStatusFirewallPending);
  }
}

// The shared probe context and the test roots it was built with. `mu` guards the
// pointer for a moment at a time; `build_mu` is held only by the pool job that
// builds, so a worker never waits for a build.
struct ProbeContextCache {
  std::mutex mu;
  std::mutex build_mu;
  std::shared_ptr<ssl::context> ctx;
  std::string roots_path;
  std::string roots;  // the contents of `roots_path` when it was built
};

ProbeContextCache& probe_cache() {
  static ProbeContextCache cache;
  return cache;
}

std::shared_ptr<ssl::context> cached_probe_context(const std::string& roots_path,
                                                   const std::string* roots) {
  ProbeContextCache& cache = probe_cache();
  std::lock_guard lock(cache.mu);
  if (!cache.ctx || cache.roots_path != roots_path) return nullptr;
  if (roots && cache.roots != *roots) return nullptr;
  return cache.ctx;
}

// Loading the system trust store takes tens of milliseconds of file work: done once,
// on the short-job pool, and again only when the test roots change.
std::shared_ptr<ssl::context> build_probe_context(const std::string& roots_path) {
  assert_off_worker("loading the certificate probe's trust store");
  ProbeContextCache& cache = probe_cache();
  std::lock_guard building(cache.build_mu);
  std::string roots;
  if (!roots_path.empty()) {
    std::ifstream in(roots_path, std::ios::binary);
    if (!in) return nullptr;
    roots.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return nullptr;
  }
  if (auto ctx = cached_probe_context(roots_path, &roots)) return ctx;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!roots_path.empty()) {
    ctx->add_certificate_authority(asio::buffer(roots), ec);
    if (ec) return nullptr;
  }
  ctx->set_verify_mode(ssl::verify_peer);
  std::lock_guard lock(cache.mu);
  cache.ctx = ctx;
  cache.roots_path = roots_path;
  cache.roots = std::move(roots);
  return ctx;
}

Task<bool> handshake(std::shared_ptr<ssl::context> ctx, std::string host) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = std::make_shared<TcpPair>(ip::tcp::socket(ex));
  if (co_await pair->connect_loopback(kEdgeInternalPort)) co_return false;
  boost::system::error_code ec;
  auto local = pair->inner().local_endpoint(ec);
  if (ec) co_return false;
  std::string line = "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(local.port()) + " " +
                     std::to_string(kEdgeInternalPort) + "\r\n";
  auto [wec, n] = co_await asio::async_write(pair->inner(), asio::buffer(line),
                                             asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (wec) co_return false;
  ssl::stream<ip::tcp::socket&> tls(pair->inner(), *ctx);
  SSL* raw = tls.native_handle();
  boost::system::error_code addr_ec;
  ip::make_address(host, addr_ec);
  if (addr_ec) {
    // A DNS name: sent as the server name and matched against the certificate.
    if (!SSL_set_tlsext_host_name(raw, host.c_str()) || !SSL_set1_host(raw, host.c_str()))
      co_return false;
  } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(raw), host.c_str())) {
    co_return false;
  }
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client,
                                            asio::as_tuple(asio::use_awaitable));
  pair->close();
  co_return !hec;
}

}  // namespace

Task<std::shared_ptr<ssl::context>> probe_tls_context() {
  std::string roots_path = edge_test_options().probe_roots;
  // Without test roots nothing can change the context: no pool job once it is built.
  if (roots_path.empty()) {
    if (auto ctx = cached_probe_context(roots_path, nullptr)) co_return ctx;
  }
  auto job = [roots_path = std::move(roots_path)] { return build_probe_context(roots_path); };
  co_return co_await run_blocking(std::move(job));
}

Task<bool> probe_edge_certificate(std::string host) {
  auto ctx = co_await probe_tls_context();
  if (!ctx) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, limits().certificate_probe);
  auto got = co_await (handshake(std::move(ctx), std::move(host)) ||
                       limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return got.index() == 0 && std::get<0>(got);
}

Task<void> monitor_publication(MonitorInput in) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  // The first pass runs at once; the next one a period after the previous ended.
  // Between passes the lease alone is renewed when it is due sooner. A pass that
  // throws ends the monitor like a lost lease: the publication is still torn down,
  // and its remover still waits only for that.
  try {
    bool working = !in.token.cancelled();
    if (working) working = co_await run_pass(in);
    auto next_pass = Clock::now() + limits().publication_monitor;
    while (working) {
      auto renewal = early_renewal(in, next_pass);
      tick.expires_at(renewal.value_or(next_pass));
      auto woke =
          co_await (in.token.wait() || tick.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (woke.index() == 0) break;
      if (renewal) {
        working = co_await renew_mapping(in);
        continue;
      }
      working = co_await run_pass(in);
      next_pass = Clock::now() + limits().publication_monitor;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "publication %s: the monitor failed: %s\n", in.id.c_str(), e.what());
  }
  co_await tear_down(in);
  in.done->mark();
}

}  // namespace cv
