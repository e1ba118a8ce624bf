// Helper containers against a real engine: an agent that stops before it removes a
// helper (killed, or its removal refused) leaves the helper in the engine, where a
// file helper keeps the project volume in use. What the agent runs at start must
// remove every such leftover, so that the project can then be deleted. The
// leftovers also show what the engine was given: the hardened defaults.
#include <functional>
#include <string>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>

#include "agent/archive/archive_harness.h"
#include "agent/src/files.h"
#include "agent/src/helper_container.h"
#include "support/engine_interposer.h"

namespace cv::agent::testing {
namespace {

using namespace std::chrono_literals;

class HelperContainerTest : public ArchiveEngineTest {
 protected:
  // Names of the containers that are not a project's own.
  static std::vector<std::string> leftovers() {
    auto out = fx_->docker({"ps", "-a", "--format", "{{.Names}}"});
    EXPECT_TRUE(out.ok()) << out.error().joined();
    std::vector<std::string> names;
    size_t pos = 0;
    const std::string& text = out.ok() ? out->out : std::string();
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string name = text.substr(pos, nl - pos);
      if (!name.empty() && name.rfind("cv-", 0) != 0) names.push_back(name);
      pos = nl + 1;
    }
    return names;
  }
};

// The agent's removal of a helper never reaches the engine; the project's own
// containers are removed as usual.
bool helper_removal(boost::beast::http::verb method, const std::string& target) {
  return method == boost::beast::http::verb::delete_ && target.find("/containers/") != std::string::npos &&
         target.find("/containers/cv-") == std::string::npos;
}

TEST_F(HelperContainerTest, LeftoversOfAStoppedAgentAreRemovedAtStartAndTheProjectCanBeDeleted) {
  test::EngineInterposer proxy(fx_->socket_path(), fx_->root() + "/no-helper-removal.sock", helper_removal);
  engine::EngineClient engine(proxy.path());
  ContainerSettings settings;
  settings.publicBindIp = "127.0.0.1";
  settings.storageRoot = fx_->root() + "/storage";
  settings.log = [](const std::string&) {};
  ProjectContainers containers(engine, *vault_, settings);
  VolumeArchives archives(containers, options());
  ProjectFiles files(engine);

  struct Case {
    std::string helper;
    bool running;          // the project's container runs
    std::string network;   // the one network the helper is on
    std::function<void(const std::string& id)> leave;  // the operation that leaves its helper
  };
  const std::vector<Case> cases = {
      {"file helper", false, "none",
       [&](const std::string& id) {
         Status made = run(files.make_directory(id, "made/here"));
         ASSERT_FALSE(made.ok());  // its removal failed
         EXPECT_NE(made.error().joined().find("injected failure"), std::string::npos) << made.error().joined();
       }},
      {"readiness probe", true, "",
       [&](const std::string& id) {
         std::this_thread::sleep_for(3100ms);  // past the start delay, so the probe runs
         auto state = run(containers.get_state(id));
         ASSERT_TRUE(state.ok()) << state.error().joined();
         EXPECT_FALSE(state->ready);  // nothing listens on the probe port
       }},
      {"volume helper", false, "none",
       [&](const std::string& id) {
         auto backup = run(archives.create_backup(id, "left", kDefaultBackupBudget));
         EXPECT_TRUE(backup.ok()) << backup.error().joined();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper);
    const std::string id = uuid_v4();
    Json plan = idle_plan(id, !c.running);
    plan["tcpPorts"] = Json::array({8080});  // the probe port
    auto created = run(containers_->create_project(parse_create_project_request(plan).value()));
    ASSERT_TRUE(created.ok()) << created.error().joined();

    c.leave(id);
    auto left = leftovers();
    ASSERT_EQ(left.size(), 1u) << "the helper was not left behind";
    Json helper = parse_json_strict(fx_->docker({"inspect", left[0]}).value().out).value()[0];
    const Json& host = helper["HostConfig"];
    EXPECT_EQ(helper["Config"]["Labels"][kLabelVolumeHelper], "1");
    EXPECT_EQ(host["ReadonlyRootfs"], true);
    EXPECT_GT(host["Memory"].get<int64_t>(), 0);
    EXPECT_GT(host["PidsLimit"].get<int64_t>(), 0);
    EXPECT_EQ(host["NetworkMode"], c.network.empty() ? network_name(id) : c.network);

    // The next start.
    Status recovered = run(archives_->recover_volume_operations());
    ASSERT_TRUE(recovered.ok()) << recovered.error().joined();
    EXPECT_TRUE(leftovers().empty());
    Status removed = run(containers_->destroy_project(id));
    EXPECT_TRUE(removed.ok()) << removed.error().joined();
    EXPECT_FALSE(fx_->docker_raw({"volume", "inspect", volume_name(id)}).value().status == 0);
    if (!removed.ok()) {
      (void)fx_->docker_raw({"rm", "-f", left[0]});
      remove_project(id);
    }
  }
}

}  // namespace
}  // namespace cv::agent::testing
