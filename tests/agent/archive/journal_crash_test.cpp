// Crash safety of content replacement: a child process (this test program again,
// running ArchiveCrashChild.Run) performs a restore or a repository deployment
// with the real archive module and stops at a chosen step boundary; the test kills
// it with SIGKILL there and runs what the agent runs at start. The volume must then
// hold the complete original or the complete new content, with no helper, stage
// or undo volume left, and a project that was running must run again.
//
// With quota-backed volumes the undo journal lives in a quota directory that can
// outlive its engine volume (a failed or interrupted removal); a later replacement
// reuses the directory, and the markers left there must never count as its own.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
constexpr char kInjected[] = "injected failure";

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
  settings.production = s["production"].get<bool>();
  if (settings.production) settings.agent_image = test::EngineFixture::kQuotaHelperImage;
  settings.log = [](const std::string&) {};
  ProjectContainers containers(engine, vault, settings);
  VolumeArchiveOptions o;
  o.backupsDir = s["backups"].get<std::string>();
  o.log = [](const std::string&) {};
  o.readyInterval = 250ms;
  o.readyLimit = 20s;
  const std::string stop = s["step"].get<std::string>();
  const std::string marker = s["marker"].get<std::string>();
  o.step_hook = [stop, marker](const std::string& step) {
    if (step == stop) {
      std::ofstream(marker) << step;
      for (;;) ::pause();  // until the parent kills this process
    }
    return ok_status();
  };
  VolumeArchives archives(containers, o);
  containers.recover_volume = [&](std::string id) { return archives.recover_volume(std::move(id)); };
  const std::string id = s["id"].get<std::string>();
  Status done = ok_status();
  if (s["op"] == "restore") {
    done = run(archives.restore_backup(id, "new"));
  } else {
    GitDeployOptions g;
    const std::string source = s["repo"].get<std::string>();
    g.clone_source = [source](const std::string&) { return source; };
    GitDeployer git(archives, g);
    auto deployed = run(git.deploy(id, GitDeployRequest{"https://github.com/example/site", "main", "/data", {}}));
    if (!deployed.ok()) done = std::move(deployed).error();
  }
  std::cerr << "child finished without reaching " << stop << ": " << (done.ok() ? "ok" : done.error().joined())
            << std::endl;
  ::_exit(3);
}

class JournalCrashTest : public ArchiveEngineTest {
 protected:
  void SetUp() override {
    ArchiveEngineTest::SetUp();
    if (IsSkipped()) return;
    work_ = fx_->root() + "/crash-" + uuid_v4();
    SpawnOptions mk;
    mk.argv = {"/bin/sh", "-ec",
               "mkdir -p " + work_ + " && cd " + work_ +
                   " && git init -q --bare repo.git && git init -q -b main w && cd w"
                   " && git config user.email t@example.invalid && git config user.name t"
                   " && echo '<h1>new</h1>' > index.html && git add -A && git commit -qm new"
                   " && git push -q ../repo.git main"};
    auto made = run_command(mk);
    ASSERT_TRUE(made.ok() && made->status == 0) << (made.ok() ? made->err : made.error().joined());
  }

  // A repository deployment of the test repository, in this process.
  static Status deploy(const std::string& id) {
    GitDeployOptions g;
    const std::string source = repo();
    g.clone_source = [source](const std::string&) { return source; };
    GitDeployer git(*archives_, g);
    auto deployed = run(git.deploy(id, GitDeployRequest{"https://github.com/example/site", "main", "/data", {}}));
    if (!deployed.ok()) return std::move(deployed).error();
    return ok_status();
  }
  static std::string repo() { return "file://" + work_ + "/repo.git"; }

  // Runs `op` ("restore" of the backup "new", or "git") on the project in a child
  // process and kills the child at `step`; false when it never got there.
  static bool kill_at(const std::string& id, const std::string& op, const std::string& step) {
    const std::string marker = work_ + "/marker-" + uuid_v4();
    Json spec = Json::object({{"socket", fx_->socket_path()},
                              {"stateDir", fx_->root() + "/state"},
                              {"storageRoot", storageRoot_},
                              {"production", production_},
                              {"backups", backupsDir_},
                              {"id", id},
                              {"op", op},
                              {"step", step},
                              {"marker", marker},
                              {"repo", repo()}});
    SpawnOptions child;
    child.argv = {"/proc/self/exe", "--gtest_filter=ArchiveCrashChild.Run"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildVariable) + "=" + to_compact(spec));
    child.env = std::move(env);
    child.in = StdioSpec::null();
    child.out = StdioSpec::null();
    auto started = spawn(child);
    EXPECT_TRUE(started.ok()) << started.error().joined();
    if (!started.ok()) return false;
    Child agent = std::move(*started);
    bool reached = false;
    for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;) {
      if (file_exists(marker)) {
        reached = true;
        break;
      }
      if (agent.exits_within(100ms)) break;  // the child ended on its own
    }
    agent.kill(SIGKILL);
    (void)agent.wait_blocking();
    // The undo volume is dropped while the stage volume is, so the killed process
    // may have left a quota helper's creation in flight; the engine finishes it.
    if (step == kStepUndoVolumeRemoved) std::this_thread::sleep_for(2s);
    return reached;
  }

  // The step hook fails at each of `steps` with kInjected.
  static void fail_at(std::vector<std::string> steps) {
    stepFault_ = [steps](const std::string& step) -> Status {
      if (std::find(steps.begin(), steps.end(), step) != steps.end()) return Error(kInjected);
      return ok_status();
    };
  }
  void TearDown() override { stepFault_ = nullptr; }

  static bool running(const std::string& id) {
    auto state = run(containers_->get_state(id));
    EXPECT_TRUE(state.ok());
    return state.ok() && state->running;
  }

  static inline std::string work_;
};

TEST_F(JournalCrashTest, KilledBetweenJournalSteps) {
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
    const bool wasRunning = c.op == "git";
    const std::string id = make_project(wasRunning);
    std::string newTree;
    if (c.op == "restore") {
      fill_original(id);
      newTree = snapshot(id);
      ASSERT_TRUE(run(archives_->create_backup(id, "new", kDefaultBackupBudget)).ok());
      in_volume(id, "rm -rf /vol/* /vol/.[!.]*; echo original > /vol/a; mkdir /vol/d; echo 2 > /vol/d/b");
    } else {
      in_volume(id, "echo '<h1>original</h1>' > /vol/index.html; echo mine > /vol/upload.txt");
    }
    const std::string original = snapshot(id);
    ASSERT_TRUE(kill_at(id, c.op, c.step)) << "the child never reached " << c.step;

    // The restart: what the agent runs before it serves.
    Status recovered = run(archives_->recover_volume_operations());
    ASSERT_TRUE(recovered.ok()) << recovered.error().joined();
    EXPECT_EQ(snapshot(id), c.expectNew ? newTree : original);
    expect_no_leftovers(id);
    EXPECT_EQ(running(id), wasRunning);  // a project marked to resume runs again
    remove_project(id);
  }
}

// A replacement that finds the journal of an interrupted one (as a roll-back that
// failed leaves it) first finishes it, which here rolls back and starts the project
// again; the project's run state is read after that, so a restore is refused
// instead of replacing the files under the running project.
TEST_F(JournalCrashTest, RunStateIsReadAfterTheInterruptedReplacementIsFinished) {
  const std::string id = make_project(true);
  fill_original(id);
  ASSERT_TRUE(run(containers_->stop_project(id)).ok());
  ASSERT_TRUE(run(archives_->create_backup(id, "new", kDefaultBackupBudget)).ok());
  ASSERT_TRUE(run(containers_->start_project(id)).ok());
  in_volume(id, "rm -rf /vol/* /vol/.[!.]*; echo '<h1>original</h1>' > /vol/index.html");
  const std::string original = snapshot(id);
  ASSERT_TRUE(kill_at(id, "git", kStepReplaced));
  ASSERT_FALSE(running(id));  // the deployment had stopped it for the replacement
  // The killed process's helpers go, as at the agent's start; the journal stays.
  auto helpers = fx_->docker({"ps", "-aq", "--filter", "label=corvantis.volume-helper=1"});
  ASSERT_TRUE(helpers.ok());
  for (size_t at = 0, nl; (nl = helpers->out.find('\n', at)) != std::string::npos; at = nl + 1) {
    ASSERT_TRUE(fx_->docker({"rm", "-f", helpers->out.substr(at, nl - at)}).ok());
  }

  Status restored = run(archives_->restore_backup(id, "new"));
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message(), kStopBeforeReplace);
  EXPECT_EQ(snapshot(id), original);
  EXPECT_TRUE(running(id));
  auto undo = fx_->docker_raw({"volume", "inspect", volume_name(id) + "-undo"});
  ASSERT_TRUE(undo.ok());
  EXPECT_NE(undo->status, 0) << "the interrupted journal was not finished";
  ASSERT_TRUE(run(archives_->recover_volume_operations()).ok());  // the killed process's stage volume
  expect_no_leftovers(id);
  remove_project(id);
}

// A restore swaps the staged backup in by renames inside the volume, one entry
// after another; the step boundaries above fall between the scripts, so the states
// inside a script are laid out here by hand (the journal markers, the stage and
// the previous content's directories as the swap leaves them) and recovered.
TEST_F(JournalCrashTest, RestoreInterruptedInsideTheSwapIsRolledBack) {
  // $1 is the operation; s and o its stage and previous-content directories.
  const std::string dirs = "s=/vol/.corvantis-stage-$1; o=/vol/.corvantis-old-$1\n";
  const std::string staged = "mkdir $s $s/nd; echo 'new a' > $s/a; echo new > $s/n; echo x > $s/nd/x\n";
  struct Case {
    std::string what;
    std::vector<std::string> markers;  // written for the operation
    std::string layout;                // after the original content is in place
    bool expectNew;
  };
  const std::vector<Case> cases = {
      {"killed while extracting", {}, "mkdir $s; echo partial > $s/n", false},
      {"killed moving the previous content out", {"swapping"}, staged + "mkdir $o; mv /vol/a $o/", false},
      {"killed moving the new content in", {"swapping", "swapped"},
       staged + "mkdir $o; mv /vol/a /vol/d /vol/.hidden $o/; mv $s/a $s/n /vol/", false},
      {"killed with the new content in and the stage gone", {"swapping", "swapped"},
       staged + "mkdir $o; mv /vol/a /vol/d /vol/.hidden $o/; mv $s/a $s/n $s/nd /vol/; rmdir $s", false},
      {"killed rolling back, the new content back in the stage", {"swapping"},
       staged + "mkdir $o; mv /vol/d /vol/.hidden $o/", false},
      {"killed after the commit", {"swapping", "swapped", "committed"},
       staged + "mkdir $o; mv /vol/a /vol/d /vol/.hidden $o/; mv $s/a $s/n $s/nd /vol/; rmdir $s", true},
  };
  const std::string fill = "echo original > /vol/a; mkdir /vol/d; echo 2 > /vol/d/b; echo h > /vol/.hidden";
  const std::string reference = make_project();
  in_volume(reference, "echo 'new a' > /vol/a; echo new > /vol/n; mkdir /vol/nd; echo x > /vol/nd/x");
  const std::string newTree = snapshot(reference);
  remove_project(reference);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = make_project();
    in_volume(id, fill);
    const std::string original = snapshot(id);
    const std::string operation = uuid_v4();
    const std::string undo = volume_name(id) + "-undo";
    ASSERT_TRUE(fx_->docker({"volume", "create", "--label", "corvantis.undo=" + id, "--label",
                             "corvantis.operation=" + operation, undo})
                    .ok());
    std::string script = dirs + c.layout + "\n";
    for (const auto& m : c.markers) script += "printf '%s\\n' \"$1\" > /undo/" + m + "\n";
    auto laid = fx_->docker({"run", "--rm", "--network", "none", "-v", volume_name(id) + ":/vol", "-v",
                             undo + ":/undo", "busybox:stable", "sh", "-ec", script, "sh", operation});
    ASSERT_TRUE(laid.ok()) << laid.error().joined();

    Status recovered = run(archives_->recover_volume_operations());
    ASSERT_TRUE(recovered.ok()) << recovered.error().joined();
    EXPECT_EQ(snapshot(id), c.expectNew ? newTree : original);
    expect_no_leftovers(id);
    EXPECT_FALSE(running(id));
    remove_project(id);
  }
}

// Quota-backed volumes: the undo journal's directory may outlive its volume.
class StaleJournalTest : public JournalCrashTest {
 protected:
  static void SetUpTestSuite() { set_up_modules(true); }

  static std::string undo_dir(const std::string& id) { return storageRoot_ + "/projects/" + id + "-undo"; }

  // How a journal directory is left behind by an earlier replacement:
  //   "committed": a restore that finished, its directory's removal failing;
  //   "killed":    the same restore, the agent killed between volume and directory;
  //   "resume":    a deployment of the running project that failed and was rolled
  //                back and resumed, its directory's removal failing; the owner
  //                then stopped the project.
  // The project is stopped afterwards, and the backup "new" holds `newTree`.
  struct Project {
    std::string id, newTree, current;
  };
  // A project with a journal left as `how` says, whose volume then holds `current`.
  static void project_with_journal(const std::string& how, Project& p) {
    p.id = make_project(how == "resume");
    leave_journal(p.id, how, p.newTree);
    if (::testing::Test::HasFatalFailure()) return;
    in_volume(p.id, "rm -rf /vol/* /vol/.[!.]*; echo current > /vol/a; mkdir /vol/d; echo 2 > /vol/d/b");
    p.current = snapshot(p.id);
  }
  static void leave_journal(const std::string& id, const std::string& how, std::string& newTree) {
    if (how == "resume") {
      in_volume(id, "echo '<h1>new</h1>' > /vol/index.html; echo upload > /vol/upload.txt");
      newTree = snapshot(id);
      ASSERT_TRUE(run(containers_->stop_project(id)).ok());
      ASSERT_TRUE(run(archives_->create_backup(id, "new", kDefaultBackupBudget)).ok());
      ASSERT_TRUE(run(containers_->start_project(id)).ok());
      fail_at({kStepReplaced, kStepUndoVolumeRemoved});
      Status deployed = deploy(id);
      stepFault_ = nullptr;
      ASSERT_FALSE(deployed.ok());
      ASSERT_TRUE(running(id));  // rolled back and resumed
      ASSERT_TRUE(file_exists(undo_dir(id) + "/resume"));
      ASSERT_TRUE(run(containers_->stop_project(id)).ok());
      return;
    }
    fill_original(id);
    newTree = snapshot(id);
    ASSERT_TRUE(run(archives_->create_backup(id, "new", kDefaultBackupBudget)).ok());
    if (how == "killed") {
      ASSERT_TRUE(kill_at(id, "restore", kStepUndoVolumeRemoved));
      ASSERT_TRUE(run(archives_->recover_volume_operations()).ok());
    } else {
      fail_at({kStepUndoVolumeRemoved});
      Status restored = run(archives_->restore_backup(id, "new"));
      stepFault_ = nullptr;
      ASSERT_TRUE(restored.ok()) << restored.error().joined();
    }
    ASSERT_EQ(snapshot(id), newTree);
    ASSERT_TRUE(file_exists(undo_dir(id) + "/committed"));
  }
};

TEST_F(StaleJournalTest, FailedReplacementOverAReusedJournalIsRolledBackAndNotResumed) {
  struct Case {
    std::string leftBy;  // see leave_journal
    std::string fail_at;  // the step of the next restore that fails
  };
  const std::vector<Case> cases = {
      {"committed", kStepReplaced}, {"killed", kStepReplaced}, {"resume", kStepPending}, {"resume", kStepReplaced}};
  for (const auto& c : cases) {
    SCOPED_TRACE("journal left by " + c.leftBy + ", next restore failing at " + c.fail_at);
    Project p;
    project_with_journal(c.leftBy, p);
    if (HasFatalFailure()) return;
    const std::string& id = p.id;

    fail_at({c.fail_at});
    Status restored = run(archives_->restore_backup(id, "new"));
    stepFault_ = nullptr;
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().message(), kInjected);
    EXPECT_EQ(snapshot(id), p.current);
    EXPECT_FALSE(running(id));  // the owner stopped it; nothing may start it
    expect_no_leftovers(id);
    remove_project(id);
  }
}

TEST_F(StaleJournalTest, KilledReplacementOverAReusedJournalRecoversItsOwnState) {
  struct Case {
    std::string leftBy;  // see leave_journal
    std::string kill_at;  // the step of the next restore where the agent is killed
    bool expectNew;
  };
  const std::vector<Case> cases = {
      {"committed", kStepPending, false}, {"committed", kStepReplaced, false}, {"resume", kStepStaged, false},
      {"resume", kStepReplaced, false},   {"resume", kStepCommitted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("journal left by " + c.leftBy + ", next restore killed at " + c.kill_at);
    Project p;
    project_with_journal(c.leftBy, p);
    if (HasFatalFailure()) return;
    const std::string& id = p.id;

    ASSERT_TRUE(kill_at(id, "restore", c.kill_at)) << "the child never reached " << c.kill_at;
    Status recovered = run(archives_->recover_volume_operations());
    ASSERT_TRUE(recovered.ok()) << recovered.error().joined();
    EXPECT_EQ(snapshot(id), c.expectNew ? p.newTree : p.current);
    EXPECT_FALSE(running(id));
    expect_no_leftovers(id);
    remove_project(id);
  }
}

}  // namespace
}  // namespace cv::agent::testing
