// Crash safety of content replacement: a child process (this test program again,
// running ArchiveCrashChild.Run) performs a restore or a repository deployment
// with the real archive module and stops at a chosen step boundary; the test kills
// it with SIGKILL there and runs what the agent runs at start. The volume must then
// hold the complete original or the complete new content, with no helper, stage
// or undo volume left, and a project that was running must run again.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/archive/archive_harness.h"
#include "agent/src/archive/git_deploy.h"
#include "common/spawn.h"

extern char** environ;

namespace cv::agent::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kChildVariable[] = "CV_ARCHIVE_CRASH_CHILD";
constexpr char kVaultToken[] = "test-agent-token-0123456789abcdef";

// The child's side. Run on its own (without the variable) it has nothing to do.
TEST(ArchiveCrashChild, Run) {
  const char* spec = ::getenv(kChildVariable);
  if (!spec) return;
  Json s = parse_json_strict(spec).value();
  engine::EngineClient engine(s["socket"].get<std::string>());
  SecretVault vault = SecretVault::open(kVaultToken, s["stateDir"].get<std::string>()).value();
  ContainerSettings settings;
  settings.publicBindIp = "127.0.0.1";
  settings.storageRoot = s["storageRoot"].get<std::string>();
  settings.log = [](const std::string&) {};
  ProjectContainers containers(engine, vault, settings);
  VolumeArchiveOptions o;
  o.backupsDir = s["backups"].get<std::string>();
  o.log = [](const std::string&) {};
  o.readyInterval = 250ms;
  o.readyLimit = 20s;
  const std::string stop = s["step"].get<std::string>();
  const std::string marker = s["marker"].get<std::string>();
  o.stepHook = [stop, marker](const std::string& step) {
    if (step != stop) return;
    std::ofstream(marker) << step;
    for (;;) ::pause();  // until the parent kills this process
  };
  VolumeArchives archives(containers, o);
  containers.recoverVolume = [&](std::string id) { return archives.recoverVolume(std::move(id)); };
  const std::string id = s["id"].get<std::string>();
  Status done = ok_status();
  if (s["op"] == "restore") {
    done = run(archives.restoreBackup(id, "new"));
  } else {
    GitDeployOptions g;
    const std::string source = s["repo"].get<std::string>();
    g.cloneSource = [source](const std::string&) { return source; };
    GitDeployer git(archives, g);
    auto deployed = run(git.deploy(id, GitDeployRequest{"https://github.com/example/site", "main", "/data", {}}));
    if (!deployed.ok()) done = std::move(deployed).error();
  }
  std::cerr << "child finished without reaching " << stop << ": " << (done.ok() ? "ok" : done.error().joined())
            << std::endl;
  ::_exit(3);
}

class JournalCrashTest : public ArchiveEngineTest {};

TEST_F(JournalCrashTest, KilledBetweenJournalSteps) {
  const std::string work = fx_->root() + "/crash-" + uuid_v4();
  SpawnOptions mk;
  mk.argv = {"/bin/sh", "-ec",
             "mkdir -p " + work + " && cd " + work +
                 " && git init -q --bare repo.git && git init -q -b main w && cd w"
                 " && git config user.email t@example.invalid && git config user.name t"
                 " && echo '<h1>new</h1>' > index.html && git add -A && git commit -qm new"
                 " && git push -q ../repo.git main"};
  auto made = run_command(mk);
  ASSERT_TRUE(made.ok() && made->status == 0) << (made.ok() ? made->err : made.error().joined());

  struct Case {
    std::string op;    // "restore" (stopped project) or "git" (running project)
    std::string step;  // where the child is killed
    bool expectNew;
  };
  const std::vector<Case> cases = {
      {"restore", kStepStaged, false},   {"restore", kStepPending, false}, {"restore", kStepReplaced, false},
      {"restore", kStepCommitted, true}, {"git", kStepPending, false},     {"git", kStepReplaced, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " killed at " + c.step);
    const bool running = c.op == "git";
    const std::string id = makeProject(running);
    std::string newTree;
    if (c.op == "restore") {
      fillOriginal(id);
      newTree = snapshot(id);
      ASSERT_TRUE(run(archives_->createBackup(id, "new", kDefaultBackupBudget)).ok());
      inVolume(id, "rm -rf /vol/* /vol/.[!.]*; echo original > /vol/a; mkdir /vol/d; echo 2 > /vol/d/b");
    } else {
      inVolume(id, "echo '<h1>original</h1>' > /vol/index.html; echo mine > /vol/upload.txt");
    }
    const std::string original = snapshot(id);

    const std::string marker = work + "/marker-" + id;
    Json spec = Json::object({{"socket", fx_->socketPath()},
                              {"stateDir", fx_->root() + "/state"},
                              {"storageRoot", fx_->root() + "/storage"},
                              {"backups", backupsDir_},
                              {"id", id},
                              {"op", c.op},
                              {"step", c.step},
                              {"marker", marker},
                              {"repo", "file://" + work + "/repo.git"}});
    SpawnOptions child;
    child.argv = {"/proc/self/exe", "--gtest_filter=ArchiveCrashChild.Run"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildVariable) + "=" + to_compact(spec));
    child.env = std::move(env);
    child.in = StdioSpec::null();
    child.out = StdioSpec::null();
    auto started = spawn(child);
    ASSERT_TRUE(started.ok()) << started.error().joined();
    Child agent = std::move(*started);
    bool reached = false;
    for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;) {
      if (fileExists(marker)) {
        reached = true;
        break;
      }
      if (agent.exits_within(100ms)) break;  // the child ended on its own
    }
    agent.kill(SIGKILL);
    (void)agent.wait_blocking();
    ASSERT_TRUE(reached) << "the child never reached " << c.step;

    // The restart: what the agent runs before it serves.
    Status recovered = run(archives_->recoverVolumeOperations());
    ASSERT_TRUE(recovered.ok()) << recovered.error().joined();
    EXPECT_EQ(snapshot(id), c.expectNew ? newTree : original);
    expectNoLeftovers(id);
    auto state = run(containers_->getState(id));
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->running, running);  // a project marked to resume runs again
    removeProject(id);
  }
}

}  // namespace
}  // namespace cv::agent::testing
