// Hostile clients for server tests: many connections to one loopback port, each
// left in one state that a server must time out (nothing sent, a kept-alive
// connection that never asks again, a header that never ends, a body that never
// arrives), and a probe that times one normal request beside them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cv::test {

enum class FloodKind {
  kIdle,              // connects and sends nothing
  kKeptAlive,         // one complete request, its reply read, then silence
  kUnfinishedHeader,  // half a header, then silence
  kBodyNeverArrives,  // a header announcing a body that never comes
};

const char* flood_kind_name(FloodKind kind);

// The connections of one wave, held open from this side until destroyed.
class ConnectionFlood {
 public:
  // Opens `count` connections to 127.0.0.1:`port` and puts each in `kind`'s state.
  // `request_target` is what a kept-alive connection asks for first.
  ConnectionFlood(uint16_t port, FloodKind kind, size_t count,
                  std::string request_target = "/");
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Connections that could be opened and brought into their state.
  size_t opened() const { return opened_; }
  // How many of the wave the server has closed by now (end of stream or reset).
  size_t closed_by_server();

 private:
  std::vector<int> fds_;
  std::vector<bool> closed_;
  size_t opened_ = 0;
};

// One "GET `target`" on a fresh connection to 127.0.0.1:`port`: its status (0 when
// no reply came within `limit`) and how long the reply took.
struct ProbeResult {
  int status = 0;
  std::chrono::milliseconds elapsed{0};
};
ProbeResult probe_request(uint16_t port, const std::string& target,
                          std::chrono::milliseconds limit = std::chrono::seconds(5));

// Raises this process's soft descriptor limit to at least `wanted` (up to the hard
// limit); false when the hard limit is lower.
bool ensure_descriptors(uint64_t wanted);

}  // namespace cv::test
