// A project's Console and Logs in Chromium through the whole chain: the real
// `corvantis serve`, the real workload agent on the agent port and the engine
// fixture's dockerd, in this program's private network namespace. The browser part
// is tests/browser/console_stream.js; this program starts everything it needs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/json.h"
#include "common/spawn.h"
#include "support/agent_process.h"
#include "support/engine_fixture.h"
#include "support/private_network.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

// Takes one project from an empty store to a finished browser run, with the exit status of a Node
// script as the verdict. The engine fixture and the service come up first, because the agent is
// started with the fixture and with the key file from the service's data directory. The user,
// session and settings are written to the store, the project is created over HTTP, and its id, the
// session token and the service address reach the script through its environment.
[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

using namespace std::chrono_literals;

TEST(StreamBrowser, ConsoleEchoesTypedCommandsAndLogsShowTheirOutput) {
  auto fx = test::EngineFixture::get();
  ASSERT_TRUE(fx) << fx.error().joined();
  auto svc = test::Service::start();
  ASSERT_TRUE(svc);
  test::TempDir scratch;
  auto agent = test::AgentProcess::start(**fx, test::read_file(svc->data_dir() + "/agent.key"), scratch.path());
  ASSERT_TRUE(agent);

  std::string owner = test::insert_user(svc->data_dir(), "owner", true);
  std::string token = test::insert_session(svc->data_dir(), owner);
  // Both settings are in place before the create request below is sent.
  test::set_setting(svc->data_dir(), "config", R"({"mode":"desktop","memory":4096,"disk":100,"location":""})");
  test::set_setting(svc->data_dir(), "runtime", "ready");
  Json body = {{"name", "Console site"}, {"key", "static-site"}, {"values", Json::object()}, {"storage", 1}};
  auto created = svc->request("POST", "/api/projects", to_compact(body), {{"authorization", "Bearer " + token}});
  // The agent's log is added to the message because a failed create may have its cause there.
  ASSERT_EQ(created.status, 200) << created.body << agent->log();
  auto id = parse_json_strict(created.body);
  ASSERT_TRUE(id && id->contains("id"));

  SpawnOptions o;
  o.argv = {"node", CORVANTIS_SOURCE_DIR "/tests/browser/console_stream.js"};
  o.cwd = CORVANTIS_SOURCE_DIR "/tests/browser";
  std::vector<std::string> env = {"CORVANTIS_URL=http://127.0.0.1:" + std::to_string(svc->port()) + "/",
                                  "CORVANTIS_TOKEN=" + token,
                                  "CORVANTIS_PROJECT=" + (*id)["id"].get<std::string>(),
                                  "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + scratch.path()};
  // Optional variables are handed on only when set: getenv returns null otherwise, and a null must
  // not be appended to a string.
  for (const char* pass : {"CORVANTIS_BENCH_RUNS", "CORVANTIS_TEST_OUTPUT"})
    if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
  o.env = env;
  // The limit covers the whole script, browser start included.
  auto ran = run_command(o, "", 120s);
  ASSERT_TRUE(ran) << ran.error().joined();
  // The check above covers a command that could not be carried out; this one covers a script that
  // ran and reported failure, so it prints the output of every process involved.
  EXPECT_EQ(ran->status, 0) << ran->out << ran->err << agent->log() << svc->stderr_text();
  std::cout << ran->out;
}

}  // namespace
}  // namespace cv
