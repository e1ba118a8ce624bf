// The test relay gateway (tests/support/relay_gateway.py, on python3-websockets) as a
// child process, with its control channel:
//
//   cv::test::RelayGateway gw;                       // "http://127.0.0.1:PORT/"
//   auto listen = gw.wait_listen();                  // the service's listen socket
//   int fd = connect to 127.0.0.1:listen.port;       // a relayed client
//   gw.send_text(listen.id, "not json");             // play a faulty gateway
//   EXPECT_EQ(gw.stats()["listen_close_frames"], 0); // no close frame from us
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/spawn.h"

namespace cv::test {

class RelayGateway {
 public:
  struct Options {
    std::string tls_cert, tls_key;  // both set: wss with this chain and key
  };
  explicit RelayGateway(Options options);  // fails the test when the gateway does not start
  RelayGateway() : RelayGateway(Options{}) {}
  ~RelayGateway();

  // The gateway origin the plan names: "http://127.0.0.1:PORT/".
  std::string origin() const;
  uint16_t port() const { return gateway_port_; }

  struct Listen {
    int id = 0;             // 0: none arrived in time
    std::string slot, protocol, auth;
    uint16_t port = 0;      // the public port announced for it
  };
  // The next listen socket not reported before.
  Listen wait_listen(std::chrono::milliseconds limit = std::chrono::seconds(15));

  // Messages and frames on a listen socket.
  void send_text(int listen, const std::string& text);
  void send_binary(int listen, const std::string& bytes);
  void send_raw(int listen, const std::string& bytes);  // written as is, no framing
  bool ping(int listen);                                // true when the pong came back
  void close_frame(int listen);
  void auto_ping(int listen, double interval_seconds);
  struct End {
    bool ended = false;
    bool close_received = false;  // the service sent a close frame
    int messages_received = 0;    // messages the service sent on it
  };
  End wait_end(int listen, std::chrono::milliseconds limit);

  // Flow sockets, numbered as they pair with their relayed client.
  int wait_flow(std::chrono::milliseconds limit = std::chrono::seconds(15));  // 0: none
  void flow_send_text(int flow, const std::string& text);
  void flow_send_filled(int flow, size_t size);  // one binary message of `size` bytes
  bool flow_ping(int flow);                      // true when the pong came back
  void flow_pong(int flow);                      // a pong no ping asked for
  struct FlowEnd {
    bool ended = false;
    bool close_received = false;  // the service sent a close frame
    std::string violation;        // "" : the service kept to the rules
  };
  FlowEnd wait_flow_end(int flow, std::chrono::milliseconds limit);

  // announce: whether listen sockets get their public address at once.
  void configure(const Json& settings);
  // Counters: listen_close_frames, flow_close_frames, flows_open, flows_total,
  // flows_refused, opens_sent, client_messages_on_listen; and "violations", the
  // list of what the service sent against the rules (each ended its socket).
  Json stats();

  // One command on the control channel (see the script), its JSON reply.
  Json command(const Json& request);

 private:
  Child child_;
  int control_fd_ = -1;
  uint16_t gateway_port_ = 0;
  std::string pending_;  // bytes of the control channel not yet consumed
};

}  // namespace cv::test
