// Test harness for the agent's HTTP frame: runs an AgentServer through the real
// start-up sequence on a free loopback port, and a small blocking HTTP client.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agent/src/server.h"
#include "agent/src/startup.h"
#include "common/detached.h"
#include "common/runtime.h"

namespace cv::agent::testing {

inline constexpr char kTestToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline AgentConfig test_config() {
  AgentConfig c;
  c.token = kTestToken;
  c.host = "127.0.0.1";
  c.port = 0;
  c.edition = "local";
  c.arch = "x86_64";
  return c;
}

struct Reply {
  unsigned status = 0;
  std::string body;
  std::string content_type;
};

// One request on a fresh connection.
inline Reply http_call(uint16_t port, boost::beast::http::verb method, const std::string& target,
                       const std::map<std::string, std::string>& headers = {},
                       const std::string& body = {}) {
  namespace bhttp = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> req{method, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  bhttp::write(socket, req);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(socket, buffer, res);
  return {res.result_int(), res.body(), std::string(res[bhttp::field::content_type])};
}

inline std::map<std::string, std::string> bearer(const std::string& token = kTestToken) {
  return {{"Authorization", "Bearer " + token}};
}

inline std::map<std::string, std::string> bearer_json() {
  auto h = bearer();
  h["Content-Type"] = "application/json";
  return h;
}

// An agent serving on a free loopback port until destroyed.
class RunningAgent {
 public:
  RunningAgent(AgentConfig config, std::vector<AgentRoute> routes, StartupHooks hooks = {},
               LogSink log = [](const std::string&) {})
      : runtime_(std::make_unique<Runtime>(2, 2)),
        server_(std::make_unique<AgentServer>(std::move(config), std::move(routes), std::move(log))) {
    std::promise<uint16_t> bound;
    auto bound_future = bound.get_future();
    auto shared = std::make_shared<std::promise<uint16_t>>(std::move(bound));
    finished_ = asio::co_spawn(new_strand(runtime_->executor()),
                               run_agent(*server_, std::move(hooks), runtime_->executor(),
                                         [shared](uint16_t port) { shared->set_value(port); }),
                               asio::use_future);
    // A start that fails before listening ends the sequence instead.
    for (;;) {
      if (bound_future.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
        port_ = bound_future.get();
        break;
      }
      if (finished_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    }
  }
  // The runtime goes first: its coroutines still refer to the server.
  ~RunningAgent() {
    runtime_->stop();
    runtime_.reset();
  }

  uint16_t port() const { return port_; }
  bool listening() const { return port_ != 0; }
  // The start's result once it has ended (only for starts that failed).
  Status result() { return finished_.get(); }
  AgentServer& server() { return *server_; }

  Reply call(boost::beast::http::verb method, const std::string& target,
             const std::map<std::string, std::string>& headers = {}, const std::string& body = {}) {
    return http_call(port_, method, target, headers, body);
  }

 private:
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<AgentServer> server_;
  std::future<Status> finished_;
  uint16_t port_ = 0;
};

}  // namespace cv::agent::testing
