// Production-mode volumes and containers against a real engine. This kernel has no
// XFS project quotas, so the quota helper runs from an image whose xfs_quota is a
// fake that logs its arguments (tests/support/engine_fixture.h); what is checked
// is what the agent asks of the engine and which quota commands the helper runs.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "agent/src/containers.h"
#include "agent/src/engine/engine_client.h"
#include "agent/src/secrets.h"
#include "common/crypto.h"
#include "common/runtime.h"
#include "support/await_task.h"
#include "support/engine_fixture.h"

namespace cv::agent {
namespace {

Runtime& runtime() {
  static Runtime rt(2, 4);
  return rt;
}

// Runs a coroutine to its end on the runtime.
template <class T>
T run(Task<T> task) {
  return test::await_task(runtime(), std::move(task));
}


std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class QuotaVolumeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto fixture = test::EngineFixture::get();
    ASSERT_TRUE(fixture.ok()) << fixture.error().joined();
    fx_ = *fixture;
    runtime();
    engine_ = new engine::EngineClient(fx_->socket_path());
    engine_->set_observer([](const engine::EngineCall& call) {
      std::lock_guard lock(callsMutex_);
      calls_.push_back(call);
    });
    vault_ = new SecretVault(SecretVault::open("test-agent-token-0123456789abcdef", fx_->root() + "/qstate").value());
    storage_ = fx_->root() + "/quota-store";
    ContainerSettings settings;
    settings.production = true;
    settings.publicBindIp = "127.0.0.1";
    settings.storageRoot = storage_;
    settings.agent_image = test::EngineFixture::kQuotaHelperImage;
    settings.log = [](const std::string&) {};
    containers_ = new ProjectContainers(*engine_, *vault_, settings);
  }
  static void TearDownTestSuite() {
    delete containers_;
    delete vault_;
    delete engine_;
  }
  void SetUp() override {
    if (!fx_) GTEST_SKIP() << "no engine";
    std::lock_guard lock(callsMutex_);
    calls_.clear();
  }
  // The bodies of the container creations sent since the test began.
  static std::vector<Json> created_containers() {
    std::lock_guard lock(callsMutex_);
    std::vector<Json> out;
    for (const auto& c : calls_) {
      if (c.method == "POST" && c.target.rfind("/containers/create", 0) == 0) {
        out.push_back(parse_json_strict(c.body).value());
      }
    }
    return out;
  }
  static std::string quota_log() { return file_text(storage_ + "/projects/.xfs_quota.log"); }
  static std::string owner_path(const std::string& id) {
    return storage_ + "/quota-ids/" + std::to_string(quota_project_number(id)) + "/owner";
  }
  static bool volume_exists(const std::string& id) {
    auto out = fx_->docker_raw({"volume", "inspect", volume_name(id)});
    return out.ok() && out->status == 0;
  }
  static void expect_no_helpers_left() {
    auto left = fx_->docker({"ps", "-aq", "--filter", "label=corvantis.volume-helper=1"});
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left->out, "");
  }

  static inline test::EngineFixture* fx_ = nullptr;
  static inline engine::EngineClient* engine_ = nullptr;
  static inline SecretVault* vault_ = nullptr;
  static inline ProjectContainers* containers_ = nullptr;
  static inline std::string storage_;
  static inline std::mutex callsMutex_;
  static inline std::vector<engine::EngineCall> calls_;
};

TEST_F(QuotaVolumeTest, HelperSetsTheQuotaAndTheVolumeBindsItsDirectory) {
  const std::string id = uuid_v4();
  const std::string number = std::to_string(quota_project_number(id));
  auto made = run(containers_->ensure_quota_volume(id, 5));
  ASSERT_TRUE(made.ok()) << made.error().joined();

  // The helper: the agent's image, no network, only the four capabilities, a
  // read-only root, no privilege escalation, the store's two directories.
  auto created = created_containers();
  ASSERT_EQ(created.size(), 1u);
  const Json& helper = created[0];
  EXPECT_EQ(helper["Image"], test::EngineFixture::kQuotaHelperImage);
  EXPECT_EQ(helper["Labels"]["corvantis.volume-helper"], "1");
  const Json& host = helper["HostConfig"];
  EXPECT_EQ(host["NetworkMode"], "none");
  EXPECT_EQ(host["CapDrop"], Json::array({"ALL"}));
  EXPECT_EQ(host["CapAdd"], Json::array({"SYS_ADMIN", "MKNOD", "DAC_OVERRIDE", "FOWNER"}));
  EXPECT_EQ(host["ReadonlyRootfs"], true);
  EXPECT_EQ(host["SecurityOpt"], Json::array({"no-new-privileges:true"}));
  EXPECT_EQ(host["Binds"], Json::array({storage_ + "/projects:/storage", storage_ + "/quota-ids:/quota-ids"}));
  // The id reaches the script as an argument, never as script text.
  EXPECT_EQ(helper["Cmd"][0].get<std::string>().find(id), std::string::npos);
  expect_no_helpers_left();

  // The quota commands it ran, and the number's registry entry.
  EXPECT_EQ(quota_log(), "-x -c state -p /storage\n"
                        "-x -c project -s -p /storage/" + id + " " + number + " /storage\n"
                        "-x -c limit -p bsoft=5g bhard=5g " + number + " /storage\n");
  EXPECT_EQ(file_text(owner_path(id)), id + "\n");
  struct stat st;
  EXPECT_EQ(::stat((storage_ + "/projects/" + id).c_str(), &st), 0);

  // The engine volume is a bind of the quota directory.
  auto vol = fx_->docker({"volume", "inspect", volume_name(id)});
  ASSERT_TRUE(vol.ok());
  Json v = parse_json_strict(vol->out).value()[0];
  EXPECT_EQ(v["Options"], Json::object({{"device", storage_ + "/projects/" + id}, {"o", "bind"}, {"type", "none"}}));

  // Ensuring again is harmless; deleting removes the directory and the registry entry.
  ASSERT_TRUE(run(containers_->ensure_quota_volume(id, 5)).ok());
  ASSERT_TRUE(run(containers_->delete_quota_volume(id)).ok());
  EXPECT_NE(::stat((storage_ + "/projects/" + id).c_str(), &st), 0);
  EXPECT_NE(::stat((storage_ + "/quota-ids/" + number).c_str(), &st), 0);
  ASSERT_TRUE(fx_->docker({"volume", "rm", volume_name(id)}).ok());
  expect_no_helpers_left();
  std::remove((storage_ + "/projects/.xfs_quota.log").c_str());
}

TEST_F(QuotaVolumeTest, RefusalsCreateNoVolume) {
  // A number already owned by another project.
  const std::string taken = uuid_v4();
  ASSERT_EQ(std::system(("mkdir -p " + storage_ + "/quota-ids/" + std::to_string(quota_project_number(taken))).c_str()), 0);
  std::ofstream(owner_path(taken)) << uuid_v4() << "\n";
  auto owned = run(containers_->ensure_quota_volume(taken, 1));
  ASSERT_FALSE(owned.ok());
  EXPECT_EQ(owned.error().message(), kQuotaSetupFailed);
  EXPECT_FALSE(volume_exists(taken));

  // Enforcement off.
  const std::string off = uuid_v4();
  std::ofstream(storage_ + "/projects/.quota-off") << "";
  auto disabled = run(containers_->ensure_quota_volume(off, 1));
  std::remove((storage_ + "/projects/.quota-off").c_str());
  ASSERT_FALSE(disabled.ok());
  EXPECT_EQ(disabled.error().message(), kQuotaSetupFailed);
  EXPECT_FALSE(volume_exists(off));

  // A legacy volume (a plain engine volume) is kept as it is.
  const std::string legacy = uuid_v4();
  ASSERT_TRUE(fx_->docker({"volume", "create", volume_name(legacy)}).ok());
  auto refused = run(containers_->ensure_quota_volume(legacy, 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kLegacyVolume);
  EXPECT_TRUE(volume_exists(legacy));
  ASSERT_TRUE(fx_->docker({"volume", "rm", volume_name(legacy)}).ok());
  expect_no_helpers_left();
  std::remove((storage_ + "/projects/.xfs_quota.log").c_str());
}

TEST_F(QuotaVolumeTest, ContainerGetsAWritableLayerLimit) {
  const std::string id = uuid_v4();
  Json plan = parse_json_strict(R"({"presetKey": "static-site", "image": "nginx:alpine",
      "volumePath": "/usr/share/nginx/html", "cpuLimit": 0.5, "memLimitMb": 256, "httpPort": 80,
      "storageGb": 3})").value();
  plan["id"] = id;
  auto created = run(containers_->create_project(parse_create_project_request(plan).value()));
  std::vector<Json> bodies = created_containers();
  ASSERT_GE(bodies.size(), 2u);  // the quota helper, then the project's container
  const Json& project = bodies.back();
  EXPECT_EQ(project["HostConfig"]["StorageOpt"], Json::object({{"size", "2G"}}));
  EXPECT_EQ(project["Labels"]["corvantis.storage-gb"], "3");
  EXPECT_NE(quota_log().find("limit -p bsoft=3g bhard=3g"), std::string::npos);
  if (created.ok()) {
    // An engine with XFS project quotas accepts the limit.
    ASSERT_TRUE(run(containers_->destroy_project(id)).ok());
  } else {
    // This engine's overlay is not on XFS: the engine's own refusal comes back,
    // and the network and volume made for the attempt are taken back.
    EXPECT_NE(created.error().code(), 0);
    auto net = fx_->docker_raw({"network", "inspect", network_name(id)});
    EXPECT_NE(net->status, 0);
    EXPECT_FALSE(volume_exists(id));
    ASSERT_TRUE(run(containers_->destroy_project(id)).ok());
  }
  struct stat st;
  EXPECT_NE(::stat((storage_ + "/projects/" + id).c_str(), &st), 0);
  expect_no_helpers_left();
  std::remove((storage_ + "/projects/.xfs_quota.log").c_str());
}

}  // namespace
}  // namespace cv::agent
