#include "support/relay_gateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace cv::test {

namespace {

constexpr const char* kInterpreter = "/usr/bin/python3";  // Debian's, with python3-websockets

// JSON strings cannot carry arbitrary bytes, so binary payloads travel as two hex digits per byte:
// the bytes 10 and 255 become "0aff".
std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // As unsigned char, c >> 4 stays within 0..15; a negative char would index before the table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reads one line from `fd` (blocking), keeping what follows it in `pending`.
std::optional<std::string> read_line(int fd, std::string& pending) {
  for (;;) {
    // The buffer is searched before reading, so a line that arrived together with the previous one
    // is returned without blocking.
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

RelayGateway::RelayGateway(Options gateway_options) {
  SpawnOptions options;
  options.argv = {kInterpreter, std::string(CORVANTIS_SOURCE_DIR) + "/tests/support/relay_gateway.py"};
  if (!gateway_options.tls_cert.empty()) {
    options.argv.push_back("--tls");
    options.argv.push_back(gateway_options.tls_cert);
    options.argv.push_back(gateway_options.tls_key);
  }
  options.in = StdioSpec::pipe();
  options.out = StdioSpec::pipe();
  auto child = spawn(options);
  if (!child) {
    ADD_FAILURE() << "relay gateway: " << child.error().message();
    return;
  }
  child_ = std::move(*child);
  // Kept apart from pending_, which belongs to the control connection; stdout is read for this one
  // line only.
  std::string out_pending;
  auto first = read_line(child_.stdout_fd(), out_pending);
  if (!first) {
    ADD_FAILURE() << "relay gateway did not start (is python3-websockets installed?)";
    return;
  }
  Json ports = Json::parse(*first);
  gateway_port_ = ports["gateway"].get<uint16_t>();
  uint16_t control_port = ports["control"].get<uint16_t>();
  control_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(control_port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(control_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    ADD_FAILURE() << "relay gateway control: " << std::strerror(errno);
}

RelayGateway::~RelayGateway() {
  if (control_fd_ >= 0) ::close(control_fd_);
  // Stdin closes before the wait, and a child still running after five seconds is killed, so that
  // the blocking wait at the end can return.
  child_.close_stdin();
  if (!child_.exits_within(std::chrono::seconds(5))) child_.kill(SIGKILL);
  (void)child_.wait_blocking();
}

std::string RelayGateway::origin() const {
  return "http://127.0.0.1:" + std::to_string(gateway_port_) + "/";
}

Json RelayGateway::command(const Json& request) {
  std::string line = request.dump() + "\n";
  // Without MSG_NOSIGNAL a vanished gateway would raise SIGPIPE and end the whole test program
  // instead of failing one test.
  if (::send(control_fd_, line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    ADD_FAILURE() << "relay gateway control channel is gone";
    return Json::object();
  }
  auto reply = read_line(control_fd_, pending_);
  if (!reply) {
    ADD_FAILURE() << "relay gateway control channel is gone";
    return Json::object();
  }
  Json out = Json::parse(*reply);
  if (out.contains("error")) ADD_FAILURE() << "relay gateway: " << out["error"];
  return out;
}

RelayGateway::Listen RelayGateway::wait_listen(std::chrono::milliseconds limit) {
  // The limit is sent in seconds with a fraction: 1500 ms becomes 1.5, where an integer division
  // would give 1.
  Json r = command({{"cmd", "wait_listen"}, {"timeout", limit.count() / 1000.0}});
  Listen out;
  // Covers both a null "listen" and the empty object of a failed command(); the caller sees id 0
  // either way.
  if (!r.contains("listen") || r["listen"].is_null()) return out;
  out.id = r["listen"].get<int>();
  out.slot = r["slot"].get<std::string>();
  out.protocol = r["protocol"].get<std::string>();
  out.auth = r["auth"].get<std::string>();
  out.port = r["port"].get<uint16_t>();
  return out;
}

void RelayGateway::send_text(int listen, const std::string& text) {
  command({{"cmd", "send"}, {"listen", listen}, {"text", text}});
}

void RelayGateway::send_binary(int listen, const std::string& bytes) {
  command({{"cmd", "send"}, {"listen", listen}, {"binary", to_hex(bytes)}});
}

void RelayGateway::send_raw(int listen, const std::string& bytes) {
  command({{"cmd", "send"}, {"listen", listen}, {"raw", to_hex(bytes)}});
}

bool RelayGateway::ping(int listen) {
  Json r = command({{"cmd", "ping"}, {"listen", listen}});
  return r.value("pong", false);
}

void RelayGateway::close_frame(int listen) { command({{"cmd", "close_frame"}, {"listen", listen}}); }

void RelayGateway::auto_ping(int listen, double interval_seconds) {
  command({{"cmd", "auto_ping"}, {"listen", listen}, {"interval", interval_seconds}});
}

RelayGateway::End RelayGateway::wait_end(int listen, std::chrono::milliseconds limit) {
  Json r = command({{"cmd", "wait_end"}, {"listen", listen}, {"timeout", limit.count() / 1000.0}});
  End out;
  // The defaults apply when command() returned an empty object, so a lost channel reads as "not
  // ended".
  out.ended = r.value("ended", false);
  out.close_received = r.value("close_received", false);
  out.messages_received = r.value("messages_received", 0);
  return out;
}

int RelayGateway::wait_flow(std::chrono::milliseconds limit) {
  Json r = command({{"cmd", "wait_flow"}, {"timeout", limit.count() / 1000.0}});
  return r.contains("flow") && r["flow"].is_number() ? r["flow"].get<int>() : 0;
}

void RelayGateway::flow_send_text(int flow, const std::string& text) {
  command({{"cmd", "flow_send"}, {"flow", flow}, {"text", text}});
}

void RelayGateway::flow_send_filled(int flow, size_t size) {
  command({{"cmd", "flow_send"}, {"flow", flow}, {"fill", size}});
}

bool RelayGateway::flow_ping(int flow) {
  return command({{"cmd", "flow_ping"}, {"flow", flow}}).value("pong", false);
}

void RelayGateway::flow_pong(int flow) { command({{"cmd", "flow_pong"}, {"flow", flow}}); }

RelayGateway::FlowEnd RelayGateway::wait_flow_end(int flow, std::chrono::milliseconds limit) {
  Json r = command({{"cmd", "wait_flow_end"}, {"flow", flow}, {"timeout", limit.count() / 1000.0}});
  FlowEnd out;
  out.ended = r.value("ended", false);
  out.close_received = r.value("close_received", false);
  if (r.contains("violation") && r["violation"].is_string())
    out.violation = r["violation"].get<std::string>();
  return out;
}

void RelayGateway::configure(const Json& settings) {
  Json request = settings;
  // Set after the copy, so a "cmd" key inside `settings` cannot change which command is sent.
  request["cmd"] = "config";
  command(request);
}

Json RelayGateway::stats() { return command({{"cmd", "stats"}}); }

}  // namespace cv::test
