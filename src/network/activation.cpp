/*
 * Takes a stored rule to a running publication in one sequence: check it, bind the public port,
 * probe the local target, then obtain the router mapping, the HTTPS worker and the host rule. The
 * steps that can fail come first. What the router and the edge gave is kept in `Held`, so a later
 * failure can hand it back through `fail`. Once those steps are done, the listener moves into the
 * relay, and the mapping and worker move into the monitor, which releases them from then on.
 * Relay, monitor and registry entry share one status object, and the tokens connect a removal to
 * both tasks.
 */
#include "network/activation.h"

#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <exception>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/detached.h"
#include "common/limits.h"
#include "platform/platform.h"
#include "edge/https_edge.h"
#include "network/host_firewall.h"
#include "network/monitor.h"
#include "address/public_host.h"
#include "network/public_listener.h"
#include "network/relay.h"
#include "network/socket_address.h"
#include "network/status.h"
#include "router/mapping.h"
#include "transport/tcp_pair.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;
namespace ip = boost::asio::ip;

namespace {


// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Connects to 127.0.0.1:target and closes at once: fails with the connection's own
// error, or kTargetSilentText when nothing answers within the limit.
Task<Status> probe_target(uint16_t target) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = std::make_shared<TcpPair>(ip::tcp::socket(ex));
  asio::steady_timer limit(ex, limits().publication_probe);
  // Whichever side finishes first cancels the other: index 0 is the connection, index 1 the timer.
  // as_tuple hands the timer's error back as a value instead of throwing it.
  auto got = co_await (pair->connect_loopback(target) ||
                       limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Closed before the result is read, so each return below leaves no connection open.
  pair->close();
  if (got.index() == 1) co_return Error(kTargetSilentText);
  if (auto ec = std::get<0>(got)) co_return errno_error(ec.value());
  co_return Status{};
}

// The mapping, under the activation's own limit.
Task<Result<std::shared_ptr<RouterMapping>>> acquire_within_limit(RouterMappingRequest request) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, limits().router_acquire);
  auto got = co_await (acquire_router_mapping(std::move(request)) ||
                       limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  // On a timeout the acquisition has been cancelled and there is no mapping to return. Otherwise
  // index 0 holds its own Result, whose error passes through unchanged.
  if (got.index() == 1) co_return Error(kRouterSilentText);
  co_return std::move(std::get<0>(got));
}

// Only a TCP listener on IPv6 port 443 that this process may not bind comes from the
// host's service manager instead.
bool takes_listener_from_service_manager(const AppState& state, const ip::address& address, uint16_t port,
                                         bool udp, const Error& bind_failure) {
  // The error code separates a missing permission from other failures: EADDRINUSE on
  // [2001:db8::1]:443 stays a bind failure, while EACCES there goes on to ask the platform. Port
  // 8443 does not qualify, whatever the error.
  return !udp && address.is_v6() && port == 443 && bind_failure.code() == EACCES &&
         state.fixed->platform->hands_over_https_listener();
}

// The hand-off waits on launchd and the helper it starts: a long-pool job.
Task<Result<PublicListener>> listener_from_service_manager(const AppState& state, ip::address address) {
  // The job captures copies because it runs on a pool thread, and it turns exceptions into an
  // Error so that they reach the caller as an ordinary failed Result.
  auto job = [platform = state.fixed->platform, endpoint = ip::tcp::endpoint(address, 443)]() -> Result<int> {
    try {
      return platform->acquire_https_listener(endpoint);
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  };
  Result<int> fd = co_await run_long(std::move(job));
  if (!fd) co_return std::move(fd).error();
  co_return adopt_public_tcp_listener(Runtime::current()->io().get_executor(), *fd);
}

// What activation holds before the publication is registered; released on failure.
struct Held {
  std::shared_ptr<RouterMapping> mapping;
  std::shared_ptr<HttpsWorker> worker;
};

// The release is bounded like the monitor's: activation holds `change_lock`, and an
// unreachable router must not hold up every other change.
Task<Status> fail(Held& held, Error error) {
  held.worker.reset();  // dropping the worker stops it
  // Moving the pointer out leaves `held` empty, so the mapping cannot be released a second time
  // through it.
  if (held.mapping) co_await release_router_mapping_bounded(std::move(held.mapping));
  co_return std::move(error);
}

}  // namespace

std::string mapping_description(const std::string& id) { return "Corvantis-" + id; }

// The parameters are taken by value: the coroutine suspends many times, and its frame must own
// them whatever happens to the caller's objects.
Task<Status> activate_publication(AppState state, std::string id, Rule rule) {
  auto validated = co_await validate_publication(state, rule);
  if (!validated) co_return std::move(validated).error();
  std::vector<SourceNetwork> networks = std::move(*validated);

  boost::system::error_code parse_ec;
  ip::address address = ip::make_address(rule.bind, parse_ec);
  if (parse_ec) co_return Error(parse_ec.message());

  bool udp = rule.protocol == "udp";
  auto& io = Runtime::current()->io();
  // Binding comes before the probe and the router request, so a port that is already taken ends
  // the activation before anything outside this host has changed.
  auto listener = bind_public_listener(io.get_executor(), address, rule.listen, udp);
  if (!listener && takes_listener_from_service_manager(state, address, rule.listen, udp, listener.error()))
    listener = co_await listener_from_service_manager(state, address);
  // This also covers a failed hand-off, because its result has replaced the first bind error in
  // `listener`.
  if (!listener) co_return std::move(listener).error().context(kBindFailedText);

  // The probe makes a TCP connection, which says nothing about a UDP service. The dashboard is
  // left out too: its HTTPS edge is only ensured further down.
  if (rule.kind != "dashboard" && !udp) {
    if (Status probed = co_await probe_target(rule.target); !probed)
      co_return std::move(probed).error();
  }

  Held held;
  std::string description = mapping_description(id);
  std::optional<RouterEndpoint> public_address;
  if (rule.automatic) {
    RouterMappingRequest request{{address, rule.listen}, rule.external, rule.protocol,
                                 description, rule.kind == "dashboard"};
    auto mapping = co_await acquire_within_limit(std::move(request));
    // A plain return is enough here because `held` is still empty. Once the mapping is stored,
    // failures must go through `fail`.
    if (!mapping) co_return std::move(mapping).error();
    held.mapping = std::move(*mapping);
    auto mapped = co_await mapping_public_address(held.mapping);
    if (!mapped) co_return co_await fail(held, std::move(mapped).error());
    if (!is_public_ip(mapped->address)) co_return co_await fail(held, Error(kPrivateWanText));
    public_address = *mapped;
  }

  // A configured hostname wins over the router's address. The monitor also receives rule.hostname
  // separately, and moves the edge to a changed address only when that name is empty.
  std::string public_host = rule.hostname;
  if (public_host.empty() && public_address) public_host = ip_text(public_address->address);

  if (rule.kind == "dashboard") {
    auto worker = co_await ensure_https_edge(state, public_host, rule.sources);
    if (!worker) co_return co_await fail(held, std::move(worker).error());
    held.worker = std::move(*worker);
  }

  // `Held` has no entry for the host rule and `fail` does not undo it, so this must remain the
  // last step that can fail.
  if (rule.firewall) {
    Status installed = co_await sync_host_rule(state, id, address, rule.listen, udp, true);
    if (!installed) co_return co_await fail(held, std::move(installed).error());
  }

  // Nothing below can fail: the publication is always registered from here on.
  CancellationToken token;
  // A removal cancels `token`; a monitor that gives up by itself cancels only `child`, which stops
  // the relay. The monitor's teardown checks `token` to decide whether it or the remover releases
  // the host rule.
  CancellationToken child = token.child();
  RelaySpec spec{std::move(*listener), std::move(networks), rule.target,
                 rule.kind == "dashboard", child};

  std::string host_text = socket_address_text(address, rule.listen);
  std::string router_text =
      public_address ? "Mapped to " + socket_address_text(public_address->address,
                                                          public_address->port)
                     : "Forward " + std::to_string(rule.external) + " " + upper(rule.protocol) +
                           " to " + host_text;
  // held.worker is tested here, before it is moved into the monitor's input below; after that move
  // it would read as empty.
  auto status = std::make_shared<PublicationStatus>(
      host_text, rule.firewall ? kStatusHostRuleInstalled : kStatusExistingFirewall, router_text,
      held.worker ? kStatusWaitingCertificate : "");
  // A relay that fails ends the publication's listener, and says so.
  spawn_detached(io.get_executor(), run_relay_listener(std::move(spec)),
                 [status](std::exception_ptr error) {
                   if (error) status->set("host", kStatusClosed);
                 });

  auto done = std::make_shared<TaskDone>();
  // The values are matched to the fields of MonitorInput by position, so their order must follow
  // that struct.
  MonitorInput input{state,        id,          std::move(held.mapping), std::move(held.worker),
                     rule.firewall, udp,        rule.sources,            rule.hostname,
                     public_host,  token,       child,                   status,
                     address,      rule.listen, done};
  // Whatever becomes of the monitor, its end is marked: a removal awaits it.
  spawn_detached(io.get_executor(), monitor_publication(std::move(input)),
                 [status, done, child](std::exception_ptr error) {
                   if (error) {
                     child.cancel();
                     status->set("host", kStatusClosed);
                   }
                   // After a normal end monitor_publication has already marked `done`, so a second
                   // mark must stay harmless.
                   done->mark();
                 });

  auto registry = state.running_publications;
  auto guard = co_await registry->lock.lock();
  // The entry is how others reach the running parts: the token stops them, `done` tells when
  // teardown has ended, and the status feeds the listing. The monitor does not erase it, so a
  // publication that closed by itself keeps showing its last status until it is removed.
  registry->entries[id] =
      std::make_shared<RunningPublication>(RunningPublication{token, done, status});
  co_return Status{};
}

}  // namespace cv
