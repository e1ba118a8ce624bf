// The agent's image as the install script builds it: the recipe and the sources come
// from the source archive the service carries, the base is a Debian 12 root made
// here with debootstrap (no public image registry is reachable), and the container
// started from the image must prove its identity on a published loopback port.
//
// This is the slow tier: the build installs a compiler and compiles the agent inside
// the image. The debootstrap root is cached under the build directory, so only the
// first run pays for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/agent_contract.h"
#include "common/crypto.h"
#include "common/spawn.h"
#include "runtime/agent_archive.h"
#include "support/engine_fixture.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kCacheDir = std::string(CORVANTIS_BINARY_DIR) + "/test-images";
const std::string kBaseTar = kCacheDir + "/debian-bookworm-minbase.tar";
constexpr char kMirror[] = "http://deb.debian.org/debian";
constexpr char kRecipe[] = "apps/local/install/agent.Dockerfile";
constexpr char kImage[] = "corvantis-agent:image-test";
constexpr char kContainer[] = "corvantis-agent-image-test";
constexpr char kNetwork[] = "corvantis-image-test";
// The agent's own shared network, which it creates at start-up.
constexpr char kWorkloadNetwork[] = "corvantis-workloads";

std::string command_text(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

Result<CommandOutput> run(std::vector<std::string> argv, std::chrono::milliseconds limit,
                          std::vector<std::string> env = {}, const std::string& input = {}) {
  SpawnOptions o;
  o.argv = argv;
  env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  env.push_back("HOME=/root");
  o.env = env;
  auto out = run_command(o, input, limit);
  if (!out.ok()) return std::move(out).error().context(command_text(argv) + " failed");
  if (out->status != 0)
    return Error(command_text(argv) + " failed (" + std::to_string(out->status) + "): " + out->err +
                 out->out.substr(out->out.size() > 4000 ? out->out.size() - 4000 : 0));
  return out;
}

// A minimal Debian 12 root as a tar of its file system, made once and kept.
Result<std::string> seeded_debian_root() {
  if (::access(kBaseTar.c_str(), R_OK) == 0) return kBaseTar;
  std::error_code ec;
  fs::create_directories(kCacheDir, ec);
  // A private name for the work in progress, renamed into place only when complete,
  // so an interrupted run never leaves a half-made root behind for the next one.
  const std::string work = kCacheDir + "/debootstrap." + std::to_string(::getpid());
  fs::remove_all(work, ec);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
      fs::remove(dir + ".tar", e);
    }
  } cleanup{work};
  CV_TRY(run({"/usr/sbin/debootstrap", "--variant=minbase", "bookworm", work + "/root", kMirror}, 900s)
             .context("seeding the Debian base"));
  CV_TRY(run({"/bin/tar", "-C", work + "/root", "--numeric-owner", "-cf", work + ".tar", "."}, 300s));
  fs::rename(work + ".tar", kBaseTar, ec);
  if (ec) return Error("keeping the Debian base: " + ec.message());
  return kBaseTar;
}

// HMAC-SHA256 computed here with OpenSSL, not through the code under test.
std::string expected_proof(const std::string& token, const std::string& nonce) {
  const std::string message = std::string(kAgentIdentityPrefix) + nonce;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 15];
  }
  return hex;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(AgentImage, BuiltFromTheCarriedArchiveOnASeededBaseItProvesItsIdentity) {
  auto engine_or = test::EngineFixture::get();
  ASSERT_TRUE(engine_or) << engine_or.error().joined();
  const test::EngineFixture& engine = **engine_or;
  const std::vector<std::string> cli_env = {"DOCKER_HOST=" + engine.docker_host(),
                                            "DOCKER_CONFIG=" + engine.root() + "/cli",
                                            "DOCKER_BUILDKIT=0"};

  auto base_tar = seeded_debian_root();
  ASSERT_TRUE(base_tar) << base_tar.error().joined();

  // The base goes through the local registry and the build pulls it from there, as
  // the recipe's pinned base would be pulled.
  const std::string base = "127.0.0.1:" + std::to_string(engine.registry_port()) + "/corvantis-test/debian:bookworm";
  ASSERT_TRUE(engine.docker({"import", *base_tar, base})) << "importing the Debian base";
  auto pushed = engine.docker({"push", base});
  ASSERT_TRUE(pushed) << pushed.error().joined();
  ASSERT_TRUE(engine.docker({"rmi", base}));

  // The engine's networks have no route out (it runs without iptables rules), so the
  // build's RUN steps share the host's network to reach Debian's package mirror.
  const std::string_view archive = embedded_agent_archive();
  ASSERT_FALSE(archive.empty());
  auto built = run({"/usr/bin/docker", "build", "--network", "host", "--build-arg", "BASE_IMAGE=" + base, "-f",
                    kRecipe, "-t", kImage, "-"},
                   1800s, cli_env, std::string(archive));
  ASSERT_TRUE(built) << built.error().joined();

  // The recipe switches on production mode and listens on every interface.
  auto env = engine.docker({"image", "inspect", "--format", "{{json .Config.Env}}", kImage});
  ASSERT_TRUE(env) << env.error().joined();
  EXPECT_NE(env->out.find("\"AGENT_HOST=0.0.0.0\""), std::string::npos) << env->out;
  EXPECT_NE(env->out.find("\"AGENT_ENV=production\""), std::string::npos) << env->out;

  struct Cleanup {
    const test::EngineFixture& engine;
    ~Cleanup() {
      (void)engine.docker_raw({"rm", "-f", "-v", kContainer});
      (void)engine.docker_raw({"network", "rm", kNetwork});
      (void)engine.docker_raw({"network", "rm", kWorkloadNetwork});
    }
  } cleanup{engine};

  // Production mode refuses a weak credential before anything else.
  auto weak = engine.docker_raw({"run", "--rm", "--network", "none", "-e", "AGENT_TOKEN=changeme", kImage});
  ASSERT_TRUE(weak) << weak.error().joined();
  EXPECT_EQ(weak->status, 1) << weak->out << weak->err;
  EXPECT_NE((weak->out + weak->err).find("AGENT_TOKEN is weak"), std::string::npos) << weak->out << weak->err;

  // The install script copies the port bridge program out of the image.
  auto bridge = engine.docker_raw({"run", "--rm", "--network", "none", kImage, "test", "-s",
                                  "/app/apps/local/install/udp_bridge"});
  ASSERT_TRUE(bridge) << bridge.error().joined();
  EXPECT_EQ(bridge->status, 0) << "the image lacks the port bridge program";

  const std::string token = random_hex_token();
  ASSERT_TRUE(engine.docker({"network", "create", kNetwork}));
  // Started as the install script starts it (local edition, ports on loopback), on a
  // published loopback port of the engine's choosing instead of the fixed one.
  auto started = engine.docker({"run", "-d", "--name", kContainer, "--network", kNetwork, "-p", "127.0.0.1::4000",
                                "-e", "AGENT_TOKEN=" + token, "-e", "CORVANTIS_EDITION=local", "-e",
                                "CORVANTIS_LOCAL_TRANSPORT=udp", "-e", "PUBLIC_BIND_IP=127.0.0.1", "-v",
                                engine.socket_path() + ":/var/run/docker.sock", kImage});
  ASSERT_TRUE(started) << started.error().joined();
  auto mapped = engine.docker({"port", kContainer, "4000/tcp"});
  ASSERT_TRUE(mapped) << mapped.error().joined();
  const std::string address = trim(mapped->out.substr(0, mapped->out.find('\n')));
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << mapped->out;
  const uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1)));

  const std::string nonce = random_hex_token();
  test::HttpResult proof;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    proof = test::http_request(port, "GET", "/local/identity/" + nonce);
    // Readiness means a whole proof: once, a 200 with an empty body was seen while
    // the container was still coming up (cause not found; the headers and the agent's
    // log are printed below if it persists).
    if (proof.status == 200 && proof.body.size() == 64) break;
    std::this_thread::sleep_for(200ms);
  }
  auto logs = engine.docker_raw({"logs", kContainer});
  std::string agent_log = logs ? logs->out + logs->err : std::string();
  for (const auto& [name, value] : proof.headers) agent_log = name + ": " + value + "\n" + agent_log;
  ASSERT_EQ(proof.status, 200) << proof.error << "\nagent log:\n" << agent_log;
  EXPECT_EQ(proof.body, expected_proof(token, nonce)) << "reply headers and agent log:\n" << agent_log;
  EXPECT_NE(proof.body, expected_proof(random_hex_token(), nonce));
  // A settled agent answers every fresh nonce.
  const std::string second = random_hex_token();
  test::HttpResult again = test::http_request(port, "GET", "/local/identity/" + second);
  EXPECT_EQ(again.body, expected_proof(token, second)) << again.status << " " << again.error;

  // Past the proof, the agent's routes want the credential, and answer with it.
  auto anonymous = test::http_request(port, "GET", "/local/transport");
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  auto transport = test::http_request(port, "GET", "/local/transport", {}, {{"authorization", "Bearer " + token}});
  EXPECT_EQ(transport.status, 200) << transport.body;
  EXPECT_EQ(transport.body, R"({"mode":"udp"})");
}

}  // namespace
}  // namespace cv
