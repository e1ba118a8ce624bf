// The corvantis-agent executable inside a private network namespace (so the fixed
// agent port cannot collide): it listens on its default port 4000 or on AGENT_PORT
// (18742 as the VM publishes it), answers the identity proof as openssl computes
// it, keeps serving when the shared network cannot be made, and does not serve at
// all when interrupted work cannot be recovered.
#include <gtest/gtest.h>

#include "common/spawn.h"

namespace cv {
namespace {

// A stand-in for the container engine's API socket with no containers and no
// volumes; everything else is "not found" (so the shared network stays missing).
const char kFakeEngine[] = R"PY(
import http.server, socketserver, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def reply(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(n)
        path = self.path.split("?")[0]
        if path.endswith("/containers/json"):
            code, body = 200, b"[]"
        elif path.endswith("/volumes"):
            code, body = 200, b'{"Volumes":[],"Warnings":null}'
        else:
            code, body = 404, b'{"message":"no such object"}'
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_DELETE = reply
    def address_string(self):
        return "engine"
    def log_message(self, *args):
        pass
class S(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
S(sys.argv[1], H).serve_forever()
)PY";

const char kToken[] = "5e0f6a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7";
const char kNonce[] = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Runs the agent in a fresh network namespace, asks for the identity proof on
// `port`, and prints "proof=<reply>" and "expected=<openssl's HMAC>", then the
// agent's log.
std::string run_in_namespace(const std::string& port_env, int port) {
  std::string script =
      "set -u\n"
      "ip link set lo up\n"
      "log=$(mktemp)\n"
      "dir=$(mktemp -d)\n"
      "cat > \"$dir/engine.py\" <<'ENGINE'\n" + std::string(kFakeEngine) + "ENGINE\n"
      "python3 \"$dir/engine.py\" \"$dir/engine.sock\" & engine=$!\n"
      "for i in $(seq 1 100); do [ -S \"$dir/engine.sock\" ] && break; sleep 0.05; done\n"
      "env -i AGENT_TOKEN=" + std::string(kToken) + " CORVANTIS_EDITION=local " + port_env +
      " DOCKER_SOCKET=$dir/engine.sock AGENT_STATE_DIR=$dir/state " CORVANTIS_BINARY_DIR
      "/agent/corvantis-agent 2>\"$log\" &\n"
      "pid=$!\n"
      "for i in $(seq 1 100); do curl -s -o /dev/null http://127.0.0.1:" + std::to_string(port) +
      "/health && break; sleep 0.05; done\n"
      "echo \"proof=$(curl -s http://127.0.0.1:" + std::to_string(port) + "/local/identity/" + kNonce + ")\"\n"
      "echo \"unauth=$(curl -s http://127.0.0.1:" + std::to_string(port) + "/local/transport)\"\n"
      "printf 'corvantis-ident:%s' " + kNonce + " | openssl dgst -sha256 -hmac " + kToken +
      " -r | cut -c1-64 | sed 's/^/expected=/'\n"
      "kill $pid $engine; wait $pid $engine 2>/dev/null\n"
      "cat \"$log\"\n";
  SpawnOptions o;
  o.argv = {"unshare", "-n", "bash", "-c", script};
  o.out = StdioSpec::pipe();
  o.err = StdioSpec::pipe();
  auto out = run_command(o, {}, std::chrono::milliseconds(30'000));
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message());
  if (!out.ok()) return {};
  EXPECT_EQ(out->status, 0) << out->err;
  return out->out;
}

std::string line_value(const std::string& text, const std::string& key) {
  auto pos = text.find(key + "=");
  if (pos == std::string::npos) return "(missing)";
  auto end = text.find('\n', pos);
  return text.substr(pos + key.size() + 1, end - pos - key.size() - 1);
}

// Interrupted work must be recovered before the agent serves: without a container
// engine the start ends there, before listening, with status 1.
TEST(AgentExecutable, StopsWhenRecoveryFails) {
  std::string script =
      "ip link set lo up\n"
      "env -i AGENT_TOKEN=" + std::string(kToken) +
      " CORVANTIS_EDITION=local DOCKER_SOCKET=/nonexistent/engine.sock AGENT_STATE_DIR=$(mktemp -d) "
      CORVANTIS_BINARY_DIR "/agent/corvantis-agent\n"
      "echo \"status=$?\"\n";
  SpawnOptions o;
  o.argv = {"unshare", "-n", "bash", "-c", script};
  o.out = StdioSpec::pipe();
  o.err = StdioSpec::pipe();
  auto out = run_command(o, {}, std::chrono::milliseconds(30'000));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_NE(out->out.find("status=1"), std::string::npos) << out->out << out->err;
  EXPECT_NE(out->err.find("Could not recover interrupted work"), std::string::npos) << out->err;
  EXPECT_EQ(out->err.find("listening on"), std::string::npos) << out->err;
}

TEST(AgentExecutable, ServesTheIdentityProofOnItsPort) {
  struct Case {
    std::string env;
    int port;
  };
  for (const auto& c : std::vector<Case>{{"AGENT_PORT=18742", 18742}, {"", 4000}}) {
    std::string out = run_in_namespace(c.env, c.port);
    std::string expected = line_value(out, "expected");
    ASSERT_EQ(expected.size(), 64u) << out;
    EXPECT_EQ(line_value(out, "proof"), expected) << out;
    EXPECT_EQ(line_value(out, "unauth"), R"({"error":"unauthorized"})") << out;
    EXPECT_NE(out.find("listening on 127.0.0.1:" + std::to_string(c.port)), std::string::npos) << out;
    // Without an engine the shared network is only reported, before listening.
    auto network = out.find("workload network not ready yet: ");
    EXPECT_NE(network, std::string::npos) << out;
    EXPECT_LT(network, out.find("listening on")) << out;
  }
}

}  // namespace
}  // namespace cv
