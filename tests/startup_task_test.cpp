// The start-up task in-process on a real store, with a dashboard request made to
// happen at the moment the task leaves room for one: an install request while
// phase 2 waits for the install lock, and a new publication while phase 5 waits
// for the change lock. This program runs in a namespace whose loopback carries the
// documentation address 198.51.100.20 as the host's public address.
#include "startup_task.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "common/crypto.h"
#include "network/activation.h"
#include "network/api.h"
#include "network/status.h"
#include "host_factory.h"
#include "platform/linux_platform.h"
#include "proxy/rules.h"
#include "proxy/session.h"
#include "runtime/ensure_runtime.h"
#include "store/database.h"
#include "store/jobs.h"
#include "store/publications.h"
#include "store/settings.h"
#include "support/await_task.h"
#include "support/loopback_tcp.h"
#include "support/public_network.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PublicTestNetwork);

constexpr uint16_t kServicePort = 41000;
constexpr uint16_t kListenPort = 40300;
const char kConfig[] = R"({"mode":"desktop","memory":4096,"disk":40,"location":""})";

class StartupTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state.setup().platform = make_platform(HostKind::kLinux);
    ASSERT_TRUE(init_database(dir.path()));
    state.setup().data_dir = dir.path();
  }
  void TearDown() override {
    startup_seams_for_tests() = {};
    rt.stop();
  }

  std::string setting(const std::string& key) {
    auto value = get_setting(dir.path(), key);
    return value && *value ? **value : "(unset)";
  }
  void run(bool start_engine) {
    auto whole = [](AppState s, bool flag) -> Task<int> {
      co_await run_startup_reconciliation(std::move(s), flag);
      co_return 0;
    };
    test::await_task(rt, whole(state, start_engine));
  }
  std::shared_ptr<RunningPublication> entry(const std::string& id) {
    return test::await_task(rt, [](AppState s, std::string id) -> Task<std::shared_ptr<RunningPublication>> {
      auto guard = co_await s.running_publications->lock.lock();
      auto it = s.running_publications->entries.find(id);
      co_return it == s.running_publications->entries.end() ? nullptr : it->second;
    }(state, id));
  }

  Runtime rt;
  test::TempDir dir;
  AppState state = make_app_state(rt.executor());
};

// An installation that finished while phase 2 waited for the install lock is not
// prepared again from what phase 2 had read before.
TEST_F(StartupTaskTest, AnInstallRequestWhilePhaseTwoWaitsIsNotUndone) {
  test::set_setting(dir.path(), "config", kConfig);
  test::set_setting(dir.path(), "runtime", "installing");
  startup_seams_for_tests().before_install_lock = [this]() -> Task<void> {
    // What POST /api/install does under the lock, up to a finished preparation.
    AsyncMutex::Guard guard = co_await state.locks.install_lock->lock();
    std::vector<SettingValue> done = {{"config", R"({"mode":"server","memory":4096,"disk":40,"location":""})"},
                                      {"runtime", "ready"},
                                      {"step", kStepReady}};
    EXPECT_TRUE(co_await save_settings_each(dir.path(), std::move(done)));
  };
  run(false);
  EXPECT_EQ(setting("runtime"), "ready");
  EXPECT_EQ(setting("step"), kStepReady);
  EXPECT_TRUE(state.locks.install_lock->try_lock().owns());
}

// A configuration removed meanwhile (the decision read again finds none) ends the
// phase as well; one still unfinished is resumed.
TEST_F(StartupTaskTest, PhaseTwoDecidesOnWhatIsStoredOnceItHoldsTheLock) {
  struct Case {
    const char* name;
    const char* runtime_meanwhile;  // nullptr: left alone
    bool remove_config;
    const char* runtime_after;
    const char* step_after;
  };
  const std::vector<Case> cases = {
      {"failed meanwhile: left for the owner", "error", false, "error", "(unset)"},
      {"configuration gone meanwhile", nullptr, true, "installing", "(unset)"},
      {"still unfinished: resumed", nullptr, false, "error", kLinuxHostMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = open_database(dir.path());
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("DELETE FROM settings"));
    }
    test::set_setting(dir.path(), "config", kConfig);
    test::set_setting(dir.path(), "runtime", "installing");
    startup_seams_for_tests().before_install_lock = [this, &c]() -> Task<void> {
      auto change = [&c](Db& db) -> Status {
        if (c.runtime_meanwhile) CV_TRY_STATUS(put_setting(db, "runtime", c.runtime_meanwhile));
        if (c.remove_config) CV_TRY_STATUS(db.exec("DELETE FROM settings WHERE key='config'"));
        return {};
      };
      EXPECT_TRUE(co_await with_db(dir.path(), change));
    };
    run(false);
    EXPECT_EQ(setting("runtime"), c.runtime_after);
    EXPECT_EQ(setting("step"), c.step_after);
  }
}

// The phases run one after another: the publications are looked at only once the
// resumed preparation has ended (here at once, with this Linux host's plain step).
TEST_F(StartupTaskTest, PublicationsWaitForTheResumedPreparation) {
  test::set_setting(dir.path(), "config", kConfig);
  test::set_setting(dir.path(), "runtime", "installing");
  std::optional<std::string> seen;
  startup_seams_for_tests().before_publications = [&]() -> Task<void> {
    auto runtime = co_await load_setting(dir.path(), "runtime");
    seen = runtime && *runtime ? **runtime : "(unset)";
  };
  run(false);
  EXPECT_EQ(seen, "error");
  EXPECT_EQ(setting("step"), kLinuxHostMessage);
}

// Phase 1 in-process: a session for every stored rule that still validates, each
// started once (a second start finds the slot taken and keeps the session it has);
// a rule whose project port is gone gets none and stays stored.
TEST_F(StartupTaskTest, ProxyRulesGetOneSessionEachUnlessTheyNoLongerValidate) {
  const std::string owner = test::insert_user(dir.path(), "owner", true);
  const std::string project = test::insert_project_with_port(dir.path(), owner, 32000);
  test::insert_proxy_rule_row(dir.path(), 0, "", 41000);
  test::insert_proxy_rule_row(dir.path(), 1, project, 32999);  // the project has no such port
  test::insert_proxy_rule_row(dir.path(), 3, project, 32000);
  using Sessions = std::map<uint8_t, std::shared_ptr<ProxySession>>;
  auto sessions = [this] {
    return test::await_task(rt, [](AppState s) -> Task<Sessions> {
      auto guard = co_await s.proxy_tasks->lock.lock();
      co_return s.proxy_tasks->entries;
    }(state));
  };
  run(false);
  const Sessions first = sessions();
  std::vector<int> slots;
  for (const auto& [slot, session] : first) slots.push_back(slot);
  EXPECT_EQ(slots, (std::vector<int>{0, 3}));
  run(false);
  EXPECT_EQ(sessions(), first);
  EXPECT_EQ(std::filesystem::exists(dir.file("proxy.key")), true);

  // The sessions end with their rules.
  ASSERT_TRUE(test::await_task(rt, [](AppState s) -> Task<Status> {
    AsyncMutex::Guard change = co_await s.locks.change_lock->lock();
    co_return co_await remove_proxy_rules(s);
  }(state)));
  EXPECT_TRUE(sessions().empty());
  for (const auto& [slot, session] : first) EXPECT_TRUE(session->ended.cancelled()) << int{slot};
}

// A publication created through the dashboard while the earlier phases ran is
// already live when phase 5 lists it: it is left as it is.
TEST_F(StartupTaskTest, APublicationCreatedWhilePhaseFiveWaitsIsNotActivatedAgain) {
  test::LoopbackTcp target(kServicePort, test::LoopbackTcp::close_at_once);
  Rule rule;
  rule.kind = "service";
  rule.target = kServicePort;
  rule.listen = kListenPort;
  rule.external = kListenPort;
  rule.protocol = "tcp";
  rule.bind = test::kHostPublicV4;
  const std::string id = uuid_v4();
  startup_seams_for_tests().before_publications = [&]() -> Task<void> {
    // What POST /api/network does under the change lock.
    AsyncMutex::Guard change = co_await state.locks.change_lock->lock();
    EXPECT_TRUE(co_await store_publication(state, id, rule));
    Status active = co_await activate_publication(state, id, rule);
    EXPECT_TRUE(active) << (active ? "" : active.error().joined());
  };
  run(false);
  std::shared_ptr<RunningPublication> first = entry(id);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->monitor->done());
  EXPECT_EQ(first->status->get("host"), "198.51.100.20:40300");
  EXPECT_EQ(setting(net_setting_key(id)), "(unset)");

  // Removing it stops the one that runs and frees its port.
  ASSERT_TRUE(test::await_task(rt, retire_publication(state, id, rule)));
  EXPECT_TRUE(first->monitor->done());
  EXPECT_EQ(entry(id), nullptr);
}

}  // namespace
}  // namespace cv
