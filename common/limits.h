// The one table of named time limits. Defaults are the system's real values; tests
// shorten the long ones through `mutable_limits()` in their own process, never
// through anything a production process reads.
#pragma once

#include <chrono>

namespace cv {

using Millis = std::chrono::milliseconds;

struct Limits {
  // Launcher: instance proof of the service found on the dashboard port.
  Millis instance_probe{350};
  Millis start_poll_interval{100};
  int start_poll_attempts = 70;
  // Launcher: how long the browser opener may take to hand the redirect page over,
  // and how long the page stays for the browser to read it afterwards.
  Millis browser_opener_wait{10'000};
  Millis browser_page_grace{2000};
  // Shared HTTP client.
  Millis http_connect{5000};
  // Store busy time-out.
  Millis sqlite_busy{4000};
  // Sign-in attempt window.
  std::chrono::seconds login_window{60};
  // Workload agent requests and downloads.
  Millis agent_identity_probe{3000};
  Millis agent_request{600'000};
  Millis download_total{600'000};
  // Runtime preparation: readiness probe of the agent after the install script.
  Millis agent_ready_interval{500};
  int agent_ready_attempts = 40;
  // Publication monitor period.
  Millis publication_monitor{45'000};
  // Port transport idle end and bridge idle end.
  Millis transport_idle{50'000};
  Millis bridge_udp_idle{60'000};
  // Stream bridge: first message and session re-check.
  Millis stream_first_message{4000};
  Millis stream_recheck{15'000};
  // Agent: a repository clone, and the wait for a redeployed project to be ready.
  Millis git_clone{120'000};
  Millis replacement_ready{180'000};
};

// The limits in force in this process.
const Limits& limits();
// For tests only: the same table, writable.
Limits& mutable_limits();

}  // namespace cv
