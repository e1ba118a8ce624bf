// The corvantis-agent executable inside a private network namespace (so the fixed
// agent port cannot collide): it listens on its default port 4000 or on AGENT_PORT
// (18742 as the VM publishes it), answers the identity proof as openssl computes
// it, and keeps serving when the container engine is not there.
#include <gtest/gtest.h>

#include "common/spawn.h"

namespace cv {
namespace {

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
      "env -i AGENT_TOKEN=" + std::string(kToken) + " CORVANTIS_EDITION=local " + port_env +
      " DOCKER_SOCKET=/nonexistent/engine.sock AGENT_STATE_DIR=$(mktemp -d) " CORVANTIS_BINARY_DIR
      "/agent/corvantis-agent 2>\"$log\" &\n"
      "pid=$!\n"
      "for i in $(seq 1 100); do curl -s -o /dev/null http://127.0.0.1:" + std::to_string(port) +
      "/health && break; sleep 0.05; done\n"
      "echo \"proof=$(curl -s http://127.0.0.1:" + std::to_string(port) + "/local/identity/" + kNonce + ")\"\n"
      "echo \"unauth=$(curl -s http://127.0.0.1:" + std::to_string(port) + "/local/transport)\"\n"
      "printf 'corvantis-ident:%s' " + kNonce + " | openssl dgst -sha256 -hmac " + kToken +
      " -r | cut -c1-64 | sed 's/^/expected=/'\n"
      "kill $pid; wait $pid 2>/dev/null\n"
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
