// A tiny HTTP/1.1 server on a loopback port for tests: each request is answered by
// a test-supplied script (status, headers, body, pauses, broken bodies), one
// connection at a time or each on a thread of its own, and every request is recorded
// for later assertions. Pauses end early when the server is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cv::test {

struct ScriptedRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const;  // "" when absent
};

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length to announce; nullopt announces the body's size. With `chunked`
  // the body goes in chunked encoding and no length is announced.
  std::optional<uint64_t> content_length;
  bool chunked = false;
  // A body produced piecewise instead of `body`: called until it returns false.
  std::function<bool(std::string& chunk)> generate;
  std::chrono::milliseconds delay_before_headers{0};
  std::chrono::milliseconds delay_before_body{0};
  // Closes the connection after this many body bytes.
  std::optional<size_t> cut_after;
  // With cut_after: ends the connection with a reset instead of a close.
  bool reset_at_cut = false;
};

class ScriptedHttpServer {
 public:
  using Script = std::function<ScriptedResponse(const ScriptedRequest&)>;
  // kConcurrent serves every connection on a thread of its own, so that a paused
  // reply does not hold up the next request (the script must then be thread-safe).
  enum class Serving { kOneAtATime, kConcurrent };

  // Listens on 127.0.0.1:`port` (0 picks a free port). Aborts the test on failure.
  explicit ScriptedHttpServer(Script script, uint16_t port = 0,
                              Serving serving = Serving::kOneAtATime);
  ~ScriptedHttpServer();

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<ScriptedRequest> requests() const;
  size_t request_count() const;

 private:
  void run();
  void serve(int fd);
  // Sleeps `d`, or less when the server is being destroyed.
  void pause(std::chrono::milliseconds d);

  Script script_;
  Serving serving_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<ScriptedRequest> requests_;
  std::set<int> open_fds_;                 // connections being served (kConcurrent)
  std::vector<std::thread> connections_;   // their threads
  std::thread thread_;
};

}  // namespace cv::test
