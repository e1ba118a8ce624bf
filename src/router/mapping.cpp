#include "router/mapping.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/limits.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;

namespace {

// The reference stays valid across the suspension because acquire_router_mapping awaits this call
// at once while its own frame holds the request.
Task<Result<std::shared_ptr<RouterMapping>>> acquire_lease(const RouterMappingRequest& r) {
  auto client = co_await acquire_pcp_natpmp_lease(r.local, r.protocol, r.external, r.exact_port,
                                                  router_seams());
  if (!client) co_return std::move(client).error();
  co_return std::make_shared<RouterMapping>(RouterMapping{PcpNatPmpLease{std::move(*client)}});
}

Task<Result<std::shared_ptr<RouterMapping>>> acquire_pinhole(const RouterMappingRequest& r,
                                                             const UpnpGateway& gateway) {
  // A pinhole does not translate ports, so local port 8080 with external port 443 is refused
  // before the router is asked for anything.
  if (r.external != r.local.port) co_return Error(kIpv6SamePortText);
  if (gateway.firewall_url.empty()) co_return Error(kNoFirewallServiceText);
  auto id = co_await upnp_add_pinhole(gateway, r.local, r.protocol);
  if (!id) co_return std::move(id).error();
  co_return std::make_shared<RouterMapping>(RouterMapping{UpnpPinhole{gateway, r.local, *id}});
}

// Both accessors return this one object, so a change made through the mutable one reaches later
// acquisitions. Only its first construction is synchronized by the language; writes must not
// overlap router work.
RouterSeams& seams_table() {
  static RouterSeams seams;
  return seams;
}

}  // namespace

const RouterSeams& router_seams() { return seams_table(); }
RouterSeams& mutable_router_seams() { return seams_table(); }

Task<Result<std::shared_ptr<RouterMapping>>> acquire_router_mapping(RouterMappingRequest r) {
  auto ex = co_await asio::this_coro::executor;
  auto gateway = co_await discover_upnp_gateway(r.local.address, limits().router_discovery,
                                              router_seams());
  if (!gateway) {
    if (r.local.address.is_v6()) co_return Error(kNoIpv6FirewallText);
    co_return co_await acquire_lease(r);
  }
  if (r.local.address.is_v6()) co_return co_await acquire_pinhole(r, *gateway);

  asio::steady_timer limit(ex, limits().router_ownership_check);
  auto check = verify_router_port_ownership(*gateway, r.local, r.description, r.external,
                                            r.protocol);
  // Index 0 means the check finished first, index 1 that the timer did; the loser is cancelled.
  // as_tuple turns the timer's cancellation into a value instead of an exception.
  auto checked = co_await (std::move(check) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (checked.index() == 1) co_return co_await acquire_lease(r);  // the gateway is given up
  // An error that arrives within the limit ends the acquisition; only an expired limit leads to
  // the lease.
  if (auto& owned = std::get<0>(checked); !owned) co_return std::move(owned).error();
  Status added = co_await upnp_add_port_mapping(*gateway, r.local, r.description, r.external,
                                                r.protocol);
  if (!added) co_return std::move(added).error();
  co_return std::make_shared<RouterMapping>(
      RouterMapping{UpnpPort{*gateway, r.local, r.description, r.external, r.protocol}});
}

Task<Result<RouterEndpoint>> refresh_router_mapping(std::shared_ptr<RouterMapping> mapping) {
  if (auto* port = std::get_if<UpnpPort>(&mapping->held)) {
    // Ownership is checked again at each renewal, since the router's table may have changed since
    // the last one.
    auto owned = co_await verify_router_port_ownership(port->gateway, port->local,
                                                       port->description, port->external,
                                                       port->protocol);
    if (!owned) co_return std::move(owned).error();
    // The add call doubles as the renewal. NotMapped is no error in the check above, so an entry
    // the router has lost is put back here.
    Status added = co_await upnp_add_port_mapping(port->gateway, port->local, port->description,
                                                  port->external, port->protocol);
    if (!added) co_return std::move(added).error();
  } else if (auto* pinhole = std::get_if<UpnpPinhole>(&mapping->held)) {
    Status updated = co_await upnp_update_pinhole(pinhole->gateway, pinhole->unique_id);
    if (!updated) co_return std::move(updated).error();
  } else {
    // Only the lease is left here; a fourth variant would need its own branch, or std::get would
    // throw.
    auto& lease = std::get<PcpNatPmpLease>(mapping->held);
    // The renewal waits for the gateway's answer, so a router that has gone is seen
    // as a lost lease; the monitor bounds the wait.
    Status renewed = co_await lease.client->renew(limits().router_refresh);
    if (!renewed) co_return Error(kLeaseUnavailableText).caused_by(renewed.error().joined());
  }
  // The address is looked up after the renewal, so a changed one reaches the caller; a failed
  // lookup fails the refresh although the renewal went through.
  co_return co_await mapping_public_address(mapping);
}

Task<Result<RouterEndpoint>> mapping_public_address(std::shared_ptr<RouterMapping> mapping) {
  if (auto* port = std::get_if<UpnpPort>(&mapping->held)) {
    auto address = co_await upnp_external_address(port->gateway);
    if (!address) co_return std::move(address).error();
    co_return RouterEndpoint{*address, port->external};
  }
  // Without address translation the local endpoint is also the public one, so the router is not
  // asked.
  if (auto* pinhole = std::get_if<UpnpPinhole>(&mapping->held)) co_return pinhole->local;
  auto external = std::get<PcpNatPmpLease>(mapping->held).client->external_address();
  if (!external) co_return Error(kLeaseUnavailableText);
  co_return *external;
}

std::optional<std::chrono::steady_clock::time_point> router_mapping_renew_by(
    const RouterMapping& mapping) {
  if (auto* lease = std::get_if<PcpNatPmpLease>(&mapping.held)) return lease->client->renew_by();
  return std::nullopt;
}

Task<Status> release_router_mapping(std::shared_ptr<RouterMapping> mapping) {
  if (auto* port = std::get_if<UpnpPort>(&mapping->held)) {
    auto owned = co_await verify_router_port_ownership(port->gateway, port->local,
                                                       port->description, port->external,
                                                       port->protocol);
    if (!owned) co_return std::move(owned).error();
    // An entry that is already gone counts as released, so a repeated release succeeds.
    if (*owned == PortOwnership::NotMapped) co_return Status{};
    co_return co_await upnp_delete_port_mapping(port->gateway, port->external, port->protocol);
  }
  if (auto* pinhole = std::get_if<UpnpPinhole>(&mapping->held))
    co_return co_await upnp_delete_pinhole(pinhole->gateway, pinhole->unique_id);
  co_return co_await release_pcp_natpmp_lease(std::get<PcpNatPmpLease>(mapping->held).client);
}

Task<void> release_router_mapping_bounded(std::shared_ptr<RouterMapping> mapping) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, limits().router_release);
  auto release = release_router_mapping(std::move(mapping));
  // Success, error and timeout look alike to the caller; after a timeout the mapping may still
  // stand on the router.
  co_await (std::move(release) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace cv
