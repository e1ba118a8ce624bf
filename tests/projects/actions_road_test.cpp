// The whole road of the project actions, for real: the built `corvantis serve`, the
// built workload agent on 127.0.0.1:18742 and a private container engine, all in this
// test's own network namespace. A static site is created, its files written through
// the actions and served on its port, stopped, started, restarted, backed up,
// changed, restored, its backup removed, and finally deleted with everything the
// engine and the store held for it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/agent_contract.h"
#include "common/json.h"
#include "common/spawn.h"
#include "store/database.h"
#include "support/engine_fixture.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::HttpResult;

// Runs once before the first test. unshare moves only the calling thread into the new namespace,
// while threads and child processes created later inherit it, so this must happen before the
// service, the agent and the engine are started.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno) << " (needs root)";
    // The socket carries no traffic; the interface ioctls merely need some descriptor of the
    // address family.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ifreq ifr{};
    // The structure is zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
    // terminated.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first, so that setting IFF_UP leaves the others as they are.
    // Loopback starts out down in a new namespace, and no local connection would work without this
    // step.
    ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
    ::close(fd);
  }
};
// Registered during static initialization, hence before the tests run. gtest takes ownership of
// the object, and the pointer exists only to make the call happen.
[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Strips the end only. Key files and command output may end in a newline, which would upset the
// length check on the key and the comparisons with "" after deletion.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Each test gets a fresh service and a fresh agent process, while the engine comes from
// EngineFixture::get. The service has to start first, because the agent is launched with the key
// read from the service's data directory.
class ActionsRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = test::EngineFixture::get();
    ASSERT_TRUE(engine.ok()) << engine.error().joined();
    engine_ = *engine;
    svc_ = test::Service::start();
    ASSERT_TRUE(svc_);
    const std::string data = svc_->data_dir();
    // Service and agent must hold the same key, so the one in the service's data directory is
    // passed on below as AGENT_TOKEN.
    std::string agent_key = trim(test::read_file(data + "/agent.key"));
    ASSERT_EQ(agent_key.size(), 64u);
    test::set_setting(data, "config", R"({"mode":"desktop","memory":4096,"disk":40,"location":""})");
    owner_ = "Bearer " + test::insert_session(data, test::insert_user(data, "olivia", true));
    member_ = "Bearer " + test::insert_session(data, test::insert_user(data, "mark", false));

    backups_dir_ = agent_dir_.file("backups");
    agent_log_ = agent_dir_.file("agent.log");
    log_fd_ = ::open(agent_log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd_, 0);
    SpawnOptions o;
    o.argv = {std::string(CORVANTIS_BINARY_DIR) + "/agent/corvantis-agent"};
    // The environment is spelled out in full. State, storage and backups all lie below agent_dir_,
    // and the socket is that of the private engine, so the agent works on nothing else of the
    // host.
    o.env = std::vector<std::string>{
        "AGENT_TOKEN=" + agent_key,
        "AGENT_PORT=" + std::to_string(kAgentPort),
        "CORVANTIS_EDITION=local",
        "PUBLIC_BIND_IP=127.0.0.1",
        "DOCKER_SOCKET=" + engine_->socket_path(),
        "AGENT_STATE_DIR=" + agent_dir_.file("state"),
        "WORKLOAD_STORAGE_ROOT=" + agent_dir_.file("storage"),
        "BACKUPS_DIR=" + backups_dir_,
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
    };
    // Both output streams go to one file, which the start-up failure below and TearDown print.
    o.out = StdioSpec::file(log_fd_);
    o.err = StdioSpec::file(log_fd_);
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error().joined();
    // Stored in the member before the wait, so that TearDown can stop the process even if it never
    // answers.
    agent_ = std::move(*child);
    // Up to 200 tries with 50 ms between them, about 10 seconds plus the time of the requests; the
    // first 200 ends SetUp.
    for (int i = 0; i < 200; ++i) {
      if (test::http_request(kAgentPort, "GET", "/health").status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the agent did not answer: " << test::read_file(agent_log_);
  }
  // gtest calls this even when SetUp failed halfway, so the process and the log descriptor are
  // each checked before use.
  void TearDown() override {
    if (agent_.pid() > 0 && !agent_.exited()) {
      // Killed and then waited for, so that no child is left behind and the fixed agent port is
      // free for a later test.
      agent_.kill(SIGKILL);
      (void)agent_.wait_blocking();
    }
    if (log_fd_ >= 0) ::close(log_fd_);
    if (HasFailure()) ADD_FAILURE() << "agent log:\n" << test::read_file(agent_log_);
  }

  HttpResult post(const std::string& target, const std::string& body, const std::string& auth) {
    return svc_->request("POST", target, body, {{"authorization", auth}});
  }
  // One action; its parsed reply (null when the body is not JSON).
  Json action(const std::string& id, const std::string& act, Json body = Json::object(),
              int expected_status = 200, const std::string& auth = "") {
    // An empty auth stands for the owner, so this helper cannot send an anonymous request.
    HttpResult r = post("/api/projects/" + id + "/" + act, to_compact(body), auth.empty() ? owner_ : auth);
    // EXPECT and not ASSERT, because gtest's fatal assertions work only in functions that return
    // void.
    EXPECT_EQ(r.status, expected_status) << act << ": " << r.body;
    auto parsed = parse_json_strict(r.body);
    return parsed ? *parsed : Json();
  }
  Json listing(const std::string& auth) {
    HttpResult r = svc_->request("GET", "/api/projects", {}, {{"authorization", auth}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto parsed = parse_json_strict(r.body);
    return parsed ? *parsed : Json();
  }
  // Polls the site until it serves `text` (the container may still be starting).
  bool site_serves(uint16_t port, const std::string& text) {
    // At most 100 tries 100 ms apart, about 10 seconds. The body must match exactly, so older
    // content does not end the wait.
    for (int i = 0; i < 100; ++i) {
      HttpResult r = test::http_request(port, "GET", "/index.html");
      if (r.status == 200 && r.body == text) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string docker_lines(std::vector<std::string> args) {
    auto out = engine_->docker(std::move(args));
    EXPECT_TRUE(out) << (out ? "" : out.error().joined());
    // The marker keeps a failed command from looking like an empty listing, which the checks after
    // deletion take as success.
    return out ? trim(out->out) : "(failed)";
  }

  test::EngineFixture* engine_ = nullptr;
  std::unique_ptr<test::Service> svc_;
  std::string owner_, member_;
  test::TempDir agent_dir_;
  std::string backups_dir_, agent_log_;
  int log_fd_ = -1;
  Child agent_;
};

// One project passes through all steps, and each step builds on the state left by the one before,
// so their order matters.
TEST_F(ActionsRoadTest, FilesPowerBackupsRestoreAndDelete) {
  HttpResult created =
      post("/api/projects", R"({"name":"Site","key":"static-site","values":{},"storage":1})", owner_);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = (*parse_json_strict(created.body))["id"].get<std::string>();
  Json projects = listing(owner_);
  ASSERT_EQ(projects.size(), 1u);
  ASSERT_EQ(projects[0]["status"], "running") << projects.dump();
  // The port is chosen by the service, so the test takes it from the listing.
  const uint16_t port = projects[0]["ports"][0]["port"].get<uint16_t>();

  // A member neither sees the project nor learns that it exists.
  EXPECT_EQ(listing(member_), Json::array());
  Json hidden = action(id, "state", Json::object(), 404, member_);
  EXPECT_EQ(hidden, Json({{"error", "This resource does not exist."}}));
  action(id, "delete", Json::object(), 404, member_);

  // Files: written through the actions, served by the site.
  EXPECT_EQ(action(id, "write", {{"path", "index.html"}, {"content", "version one"}}), Json({{"ok", true}}));
  EXPECT_TRUE(site_serves(port, "version one"));
  Json read = action(id, "read", {{"path", "index.html"}});
  EXPECT_EQ(read["content"], "version one") << read.dump();
  // One call creates both levels: the root listing below shows assets, and the file is then
  // created in assets/css.
  action(id, "mkdir", {{"path", "assets/css"}});
  action(id, "create-file", {{"path", "assets/css/site.css"}});
  action(id, "write", {{"path", "a b&c.txt"}});  // no content: an empty file
  Json root_list = action(id, "files", {{"path", ""}});
  std::vector<std::string> names;
  for (const auto& e : root_list["entries"]) names.push_back(e["name"].get<std::string>());
  // The folder comes first although "a b&c.txt" sorts before "assets" by bytes, so folders are
  // listed ahead of files.
  EXPECT_EQ(names, (std::vector<std::string>{"assets", "a b&c.txt", "index.html"})) << root_list.dump();
  Json css = action(id, "files", {{"path", "assets/css"}});
  ASSERT_EQ(css["entries"].size(), 1u) << css.dump();
  EXPECT_EQ(css["entries"][0]["name"], "site.css");
  EXPECT_EQ(action(id, "read", {{"path", "a b&c.txt"}})["size"], 0);

  // Power: the container follows, and so does the stored status.
  action(id, "stop");
  // The state action reports the container, the listing the stored status; both must follow each
  // power action.
  EXPECT_EQ(action(id, "state")["running"], false);
  EXPECT_EQ(listing(owner_)[0]["status"], "stopped");
  action(id, "start");
  EXPECT_EQ(action(id, "state")["running"], true);
  EXPECT_EQ(listing(owner_)[0]["status"], "running");
  action(id, "restart");
  EXPECT_TRUE(site_serves(port, "version one"));

  // Backup of the stopped project, a change, a restore: the old content is back.
  action(id, "stop");
  action(id, "backup");
  Json backups = action(id, "backups");
  ASSERT_EQ(backups.size(), 1u) << backups.dump();
  const std::string backup = backups[0]["id"].get<std::string>();
  EXPECT_GT(backups[0]["size"].get<int64_t>(), 0);
  // The test relies on the agent's layout: one folder per project id, holding one archive per
  // backup id.
  const std::string archive = backups_dir_ + "/" + id + "/" + backup + ".tar.gz";
  EXPECT_TRUE(std::filesystem::exists(archive));
  action(id, "write", {{"path", "index.html"}, {"content", "version two"}});
  // Shows that the change really took effect; otherwise finding "version one" after the restore
  // would prove nothing.
  EXPECT_EQ(action(id, "read", {{"path", "index.html"}})["content"], "version two");
  action(id, "restore", {{"backup", backup}});
  EXPECT_EQ(action(id, "read", {{"path", "index.html"}})["content"], "version one");
  action(id, "start");
  EXPECT_TRUE(site_serves(port, "version one"));

  action(id, "remove-backup", {{"backup", backup}});
  EXPECT_EQ(action(id, "backups"), Json::array());
  // The removal has to reach the archive on disk as well as the list.
  EXPECT_FALSE(std::filesystem::exists(archive));
  action(id, "restore", {{"backup", backup}}, 404);

  // The frame's own answers: an unknown action, a body of the wrong shape.
  EXPECT_EQ(action(id, "explode", Json::object(), 404), Json({{"error", "This resource does not exist."}}));
  HttpResult shape = post("/api/projects/" + id + "/read", R"({"path":5})", owner_);
  EXPECT_EQ(shape.status, 422) << shape.body;

  // Delete with a backup in place: everything the engine and the store held goes.
  action(id, "stop");
  action(id, "backup");
  ASSERT_EQ(action(id, "backups").size(), 1u);
  // Containers need "ps -a" because the project is stopped by now and a plain "ps" would leave it
  // out. The name filter matches parts of names, so it finds objects whose names contain the
  // project id.
  auto engine_objects = [&](const std::string& kind) {
    if (kind == "container") return docker_lines({"ps", "-a", "-q", "--filter", "name=" + id});
    return docker_lines({kind, "ls", "-q", "--filter", "name=" + id});
  };
  // Something must be found for each kind before the delete, or the empty results afterwards would
  // be worthless.
  for (const char* kind : {"container", "volume", "network"})
    EXPECT_NE(engine_objects(kind), "") << kind;
  EXPECT_EQ(action(id, "delete"), Json({{"ok", true}}));
  EXPECT_EQ(listing(owner_), Json::array());
  for (const char* kind : {"container", "volume", "network"})
    EXPECT_EQ(engine_objects(kind), "") << kind;
  // A backup directory that is gone sets ec and skips the loop, which counts as nothing left.
  // Empty folders may remain, since only regular files are counted.
  std::error_code ec;
  bool archives_left = false;
  for (auto it = std::filesystem::recursive_directory_iterator(backups_dir_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) archives_left = true;
  EXPECT_FALSE(archives_left);
  // Counted in the tables directly, because the project listing would not show port or backup rows
  // that outlived their project.
  for (const char* table : {"projects", "ports", "backups"}) {
    Db db = *open_database(svc_->data_dir());
    Statement st = *db.prepare(std::string("SELECT COUNT(*) FROM ") + table);
    ASSERT_TRUE(*st.step());
    EXPECT_EQ(st.integer(0), 0) << table;
  }
  action(id, "state", Json::object(), 404);
}

}  // namespace
}  // namespace cv
