// A small UPnP Internet Gateway Device on loopback, for what a real miniupnpd cannot
// show: an SSDP responder (answering each search twice, as routers do) and an HTTP
// server with the device description and control replies (one port mapping kept,
// listed at index 0). Point the router
// module at it with mutable_router_seams().ssdp_target = igd.ssdp_endpoint().
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "support/scripted_http_server.h"

namespace cv::test {

struct FakeIgdOptions {
  bool igd_v1 = false;                 // WANIPConnection:1 only, no WANIPv6FirewallControl
  std::string external_ip = "203.0.113.50";
  int add_fault = 0;                   // AddPortMapping answers this UPnP error (0: success)
  // AddPortMapping requests from this one on (counting from 1) are answered with
  // HTTP 500 and an HTML error page, as a router's broken web server does; 0 never.
  int add_html_error_from = 0;
  // Control requests from this one on (counting from 1) are held for `stall` and
  // then dropped unanswered; 0 never stalls.
  int stall_from = 0;
  std::chrono::milliseconds stall{7000};
};

class FakeIgd {
 public:
  explicit FakeIgd(FakeIgdOptions options);
  ~FakeIgd();

  boost::asio::ip::udp::endpoint ssdp_endpoint() const;
  // The SOAP actions received, in order ("GetGenericPortMappingEntry", ...).
  std::vector<std::string> actions() const;
  // How often the description was fetched.
  size_t description_reads() const;

 private:
  ScriptedResponse answer(const ScriptedRequest& request);
  void serve_ssdp();

  FakeIgdOptions options_;
  std::atomic<int> control_requests_{0};
  int add_requests_ = 0;  // under mu_
  std::mutex mu_;
  std::string mapping_;  // the one port mapping held, as GetGenericPortMappingEntry's values
  ScriptedHttpServer http_;
  int ssdp_fd_ = -1;
  uint16_t ssdp_port_ = 0;
  std::thread ssdp_thread_;
};

}  // namespace cv::test
