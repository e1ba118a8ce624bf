// The publication routes of the dashboard (owner only): GET /api/network lists every
// stored rule with its live or inactive status and the host's outbound addresses,
// POST /api/network stores and activates a new rule, POST /api/network/{id}/remove
// retires one. `retire_publication` is the removal sequence the start-up task and
// project deletion run too; its caller holds `change_lock`.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

#include "app_state.h"
#include "common/json.h"
#include "common/result.h"
#include "frame/route.h"
#include "network/rule.h"

namespace cv {

inline constexpr const char* kEndpointTakenText = "That endpoint already has a publication.";
inline constexpr const char* kInactiveRetryText = "Reopen or remove to retry.";

// The host's outbound address of one family: the local address a UDP socket gets
// when connected towards a well-known public resolver (nothing is sent). For IPv6 the
// stable address of the outgoing interface, never a temporary privacy address when
// a stable one is there (os/source_address.h).
Result<boost::asio::ip::address> detect_local_address(bool ipv6);

// The setting that holds a publication's last activation failure; deleted with the
// publication.
std::string net_setting_key(const std::string& id);

Task<RouteReply> get_network(RequestContext& ctx);
Task<RouteReply> create_publication(RequestContext& ctx);
Task<RouteReply> remove_publication(RequestContext& ctx);

// Marks the rule `removing`, stops its running parts (awaiting the monitor's
// teardown), releases the host firewall rule when the rule asked for one, and deletes
// the row together with its failure text (`net_setting_key`). A failure leaves the
// rule stored and marked, and its failure text in place.
Task<Status> retire_publication(AppState state, std::string id, Rule rule);

// Project deletion: every publication of one of the project's ports is retired, in
// storage order; the first failure ends it.
Task<Status> retire_project_publications(AppState state, std::string project_id);

}  // namespace cv
