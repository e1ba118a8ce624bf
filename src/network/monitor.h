// The monitor of one running publication: every 45 s (the first pass at once) it
// renews the router mapping, follows a new public address with the HTTPS edge,
// checks that the HTTPS worker lives and probes the edge's certificate, writing each
// finding to the live status. A PCP/NAT-PMP lease whose router granted less than
// twice that period is renewed between passes too, before half its lifetime is over.
// Cancelling the publication token, or a finding that the publication can no longer
// work, leads to the teardown: the relay stops, the worker stops, the mapping is
// released, `host` reads "Closed" and, when the monitor ended by itself, the host
// firewall rule is released.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "app_state.h"
#include "common/cancel.h"
#include "common/runtime.h"
#include "edge/https_edge.h"
#include "network/status.h"
#include "router/mapping.h"

namespace cv {

// Everything activation hands to the monitor.
struct MonitorInput {
  AppState state;
  std::string id;
  std::shared_ptr<RouterMapping> mapping;  // null without automatic routing
  std::shared_ptr<HttpsWorker> worker;     // null unless a dashboard publication
  bool firewall = false;
  bool udp = false;
  std::vector<std::string> sources;
  std::string hostname;
  std::string edge_host;  // the public host the edge serves now
  CancellationToken token;        // the publication token
  CancellationToken child;        // shared with the relay
  std::shared_ptr<PublicationStatus> status;
  boost::asio::ip::address address;  // the public socket address: bind and listen
  uint16_t port = 0;
  std::shared_ptr<TaskDone> done;    // marked when the monitor has ended
};

// Runs until the teardown has finished, then marks `done`.
Task<void> monitor_publication(MonitorInput input);

// The certificate probe: a TLS handshake with the edge's internal listener through a
// PROXY line, trusting the public web root store, with `host` as the server name.
// True when the edge presented a trusted certificate for `host` within the limit.
Task<bool> probe_edge_certificate(std::string host);

// The TLS client context every certificate probe shares: the public web root store
// (and the test roots of edge_test_options(), when set), TLS 1.2 and 1.3, no client
// certificate. Built on the short-job pool the first time, and again only when the
// test roots' contents change; null when it cannot be built (unreadable or invalid
// test roots), which the probe counts as a failed handshake.
Task<std::shared_ptr<boost::asio::ssl::context>> probe_tls_context();

}  // namespace cv
