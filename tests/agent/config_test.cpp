// The agent's configuration: defaults, the credential refusals and their exact
// messages, and the executable's refusal at start.
#include <gtest/gtest.h>

#include <map>

#include "agent/src/config.h"
#include "common/spawn.h"

namespace cv::agent {
namespace {

// Gives load_config a lookup over a map, so these tests neither read nor change the process
// environment. The lambda holds its own copy of the map and may outlive the argument. An absent
// name gives nullopt and an empty value gives "", two cases that the refusals treat alike.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// At 64 characters it is well above the 24 that production mode asks for.
const std::string kStrong = "9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0";
// The message starts with the variable's name, which each case puts in front.
const std::string kWeakSuffix =
    " is weak \u2014 set a strong random value (e.g. `openssl rand -hex 32`).";

TEST(AgentConfig, DefaultsApplyWhenOnlyTheCredentialIsSet) {
  auto c = load_config(env_of({{"AGENT_TOKEN", kStrong}}));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->token, kStrong);
  EXPECT_EQ(c->port, 4000);
  EXPECT_EQ(c->host, "127.0.0.1");
  EXPECT_EQ(c->edition, "");
  // An unset edition is kept as empty text, which does not count as the local edition.
  EXPECT_FALSE(c->local_edition());
  EXPECT_EQ(c->local_transport, "none");
  EXPECT_EQ(c->public_bind_ip, "0.0.0.0");
  EXPECT_EQ(c->workload_network, "corvantis-workloads");
  EXPECT_EQ(c->storage_root, "/var/lib/corvantis/storage");
  EXPECT_EQ(c->backups_dir, "/var/lib/corvantis/backups");
  EXPECT_EQ(c->state_dir, "/var/lib/corvantis/state");
  EXPECT_EQ(c->docker_socket, "/var/run/docker.sock");
  EXPECT_FALSE(c->production);
  // The architecture depends on the machine that runs the test, so only its presence can be
  // checked.
  EXPECT_FALSE(c->arch.empty());
}

TEST(AgentConfig, EveryVariableIsRead) {
  // Each value differs from the default checked in the test above, so a variable that load_config
  // ignored would show up as a mismatch.
  auto c = load_config(env_of({{"AGENT_TOKEN", kStrong},
                               {"AGENT_PORT", "4100"},
                               {"AGENT_HOST", "0.0.0.0"},
                               {"CORVANTIS_EDITION", "local"},
                               {"CORVANTIS_LOCAL_TRANSPORT", "udp"},
                               {"PUBLIC_BIND_IP", "127.0.0.1"},
                               {"WORKLOAD_NETWORK", "corvantis-local-workloads"},
                               {"WORKLOAD_STORAGE_ROOT", "/srv/store"},
                               {"BACKUPS_DIR", "/srv/backups"},
                               {"AGENT_STATE_DIR", "/srv/state"},
                               {"DOCKER_SOCKET", "/run/engine.sock"},
                               {"AGENT_ENV", "production"}}));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->port, 4100);
  EXPECT_EQ(c->host, "0.0.0.0");
  EXPECT_TRUE(c->local_edition());
  EXPECT_EQ(c->local_transport, "udp");
  EXPECT_EQ(c->public_bind_ip, "127.0.0.1");
  EXPECT_EQ(c->workload_network, "corvantis-local-workloads");
  EXPECT_EQ(c->storage_root, "/srv/store");
  EXPECT_EQ(c->backups_dir, "/srv/backups");
  EXPECT_EQ(c->state_dir, "/srv/state");
  EXPECT_EQ(c->docker_socket, "/run/engine.sock");
  EXPECT_TRUE(c->production);
}

TEST(AgentConfig, CredentialRefusals) {
  // The variables to load and the outcome. No refusal has an empty message, so "" can stand for
  // success.
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;  // "" when accepted
  };
  // An empty token is reported as missing even in production mode, so that check comes before the
  // one for weakness. The pair of 23 and 24 letters marks the shortest length accepted there. The
  // port is refused at 0 and 65536, one step outside the range, and when text follows the digits.
  std::vector<Case> cases = {
      {{}, "Missing required env var AGENT_TOKEN"},
      {{{"AGENT_TOKEN", ""}}, "Missing required env var AGENT_TOKEN"},
      {{{"AGENT_TOKEN", ""}, {"AGENT_ENV", "production"}}, "Missing required env var AGENT_TOKEN"},
      // Outside production mode a short credential is accepted.
      {{{"AGENT_TOKEN", "test"}}, ""},
      {{{"AGENT_TOKEN", "test"}, {"AGENT_ENV", "production"}}, "AGENT_TOKEN" + kWeakSuffix},
      {{{"AGENT_TOKEN", "CHANGE-ME"}, {"AGENT_ENV", "production"}}, "AGENT_TOKEN" + kWeakSuffix},
      {{{"AGENT_TOKEN", "PassWord"}, {"AGENT_ENV", "production"}}, "AGENT_TOKEN" + kWeakSuffix},
      {{{"AGENT_TOKEN", std::string(23, 'x')}, {"AGENT_ENV", "production"}}, "AGENT_TOKEN" + kWeakSuffix},
      {{{"AGENT_TOKEN", std::string(24, 'x')}, {"AGENT_ENV", "production"}}, ""},
      {{{"AGENT_TOKEN", kStrong}, {"AGENT_ENV", "production"}}, ""},
      // Only the exact value switches production mode on.
      {{{"AGENT_TOKEN", "test"}, {"AGENT_ENV", "Production"}}, ""},
      {{{"AGENT_TOKEN", kStrong}, {"AGENT_PORT", "0"}}, "AGENT_PORT must be a port number from 1 to 65535."},
      {{{"AGENT_TOKEN", kStrong}, {"AGENT_PORT", "65536"}}, "AGENT_PORT must be a port number from 1 to 65535."},
      {{{"AGENT_TOKEN", kStrong}, {"AGENT_PORT", "80x"}}, "AGENT_PORT must be a port number from 1 to 65535."},
  };
  for (const auto& c : cases) {
    auto r = load_config(env_of(c.env));
    std::string got = r.ok() ? "" : r.error().message();
    EXPECT_EQ(got, c.error) << (c.env.count("AGENT_TOKEN") ? c.env.at("AGENT_TOKEN") : "(unset)");
  }
  // The function takes no mode and judges the token alone. That "test" passes outside production
  // mode is therefore decided in load_config.
  EXPECT_TRUE(is_weak_token("secret"));
  EXPECT_FALSE(is_weak_token(kStrong));
}

// The executable prints the refusal and exits with status 1 before doing anything.
TEST(AgentExecutable, RefusesAWeakCredentialAtStart) {
  struct Case {
    std::vector<std::string> env;
    std::string stderr_text;
  };
  std::vector<Case> cases = {
      {{"AGENT_ENV=production", "AGENT_TOKEN=changeme"}, "AGENT_TOKEN" + kWeakSuffix + "\n"},
      {{"AGENT_ENV=production"}, "Missing required env var AGENT_TOKEN\n"},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.argv = {CORVANTIS_BINARY_DIR "/agent/corvantis-agent"};
    // The second case holds only if no AGENT_TOKEN reaches the child, so a value from the test's
    // own environment must not get through.
    o.env = c.env;
    o.out = StdioSpec::pipe();
    o.err = StdioSpec::pipe();
    auto out = run_command(o, {}, std::chrono::milliseconds(10'000));
    // A program that could not be run stops the test here with its reason, before the result is
    // read.
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->status, 1);
    // The whole of stderr is compared, line feed included, so any extra log line before the
    // refusal fails the test.
    EXPECT_EQ(out->err, c.stderr_text);
  }
}

}  // namespace
}  // namespace cv::agent
