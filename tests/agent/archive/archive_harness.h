// Shared set-up of the volume-archive tests: the private engine, the container and
// archive modules on it, projects made stopped or running from a busybox plan, and
// ways to fill, read and compare a project's volume from outside the agent.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/src/archive/volume_archives.h"
#include "agent/src/containers.h"
#include "agent/src/engine/engine_client.h"
#include "agent/src/secrets.h"
#include "common/crypto.h"
#include "common/runtime.h"
#include "support/engine_fixture.h"

namespace cv::agent::testing {

inline Runtime& archive_runtime() {
  static Runtime rt(2, 4);
  return rt;
}

// Runs a coroutine to its end on the runtime.
template <class T>
T run(Task<T> task) {
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
  return std::move(*asio::co_spawn(archive_runtime().executor(), wrapped(std::move(task)), asio::use_future).get());
}

// One entry of a crafted archive.
struct CraftedEntry {
  std::string name;
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO, AE_IFCHR, ...
  std::string content;       // for files
  std::string symlink;       // for AE_IFLNK
  std::string hardlink;      // makes a hard link
};

// Writes the entries as a gzip-compressed tar to `path`.
inline void write_crafted_archive(const std::string& path, const std::vector<CraftedEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_copy_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFCHR) archive_entry_set_rdev(en, makedev(1, 3));
    if (!e.symlink.empty()) archive_entry_copy_symlink(en, e.symlink.c_str());
    if (!e.hardlink.empty()) archive_entry_copy_hardlink(en, e.hardlink.c_str());
    archive_entry_set_size(en, e.type == AE_IFREG && e.hardlink.empty() ? static_cast<la_int64_t>(e.content.size()) : 0);
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << e.name;
    if (e.type == AE_IFREG && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Names of the entries of a (compressed) tar file, in archive order.
inline std::vector<std::string> archive_names(const std::string& path) {
  std::vector<std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK) {
    struct archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) out.push_back(archive_entry_pathname(e));
  }
  archive_read_free(a);
  return out;
}

// The busybox plan of a project whose container idles (stopped unless asked).
inline Json idle_plan(const std::string& id, bool startStopped) {
  Json plan = parse_json_strict(R"({"image": "busybox:stable",
      "command": ["sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"],
      "env": {}, "secrets": {}, "volumePath": "/data", "cpuLimit": 0.5, "memLimitMb": 128,
      "httpPort": null, "tcpPorts": [], "udpPorts": []})").value();
  plan["id"] = id;
  plan["storageGb"] = 1;
  plan["startStopped"] = startStopped;
  return plan;
}

// The modules run in development mode (plain engine volumes) unless a suite asks
// for production mode: quota-backed volumes whose quota directories live under
// storageRoot_, set up by the engine fixture's quota helper image. Project
// containers are then made without the writable-layer limit, which needs an engine
// on XFS.
class ArchiveEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { set_up_modules(false); }
  static void set_up_modules(bool production) {
    auto fixture = test::EngineFixture::get();
    ASSERT_TRUE(fixture.ok()) << fixture.error().joined();
    fx_ = *fixture;
    archive_runtime();
    engine_ = new engine::EngineClient(fx_->socket_path());
    vault_ = new SecretVault(SecretVault::open("test-agent-token-0123456789abcdef", fx_->root() + "/state").value());
    production_ = production;
    storageRoot_ = fx_->root() + (production ? "/quota-storage" : "/storage");
    ContainerSettings settings;
    settings.publicBindIp = "127.0.0.1";
    settings.storageRoot = storageRoot_;
    settings.log = [](const std::string&) {};
    if (production) {
      ContainerSettings plain = settings;
      plainContainers_ = new ProjectContainers(*engine_, *vault_, plain);
      settings.production = true;
      settings.agent_image = test::EngineFixture::kQuotaHelperImage;
    }
    containers_ = new ProjectContainers(*engine_, *vault_, settings);
    backupsDir_ = fx_->root() + "/backups";
    ::mkdir(backupsDir_.c_str(), 0700);  // as the agent's image has it mounted
    archives_ = new VolumeArchives(*containers_, options());
    containers_->recover_volume = [](std::string id) { return archives_->recover_volume(std::move(id)); };
    ASSERT_TRUE(fx_->docker({"pull", "busybox:stable"}).ok());
  }
  static void TearDownTestSuite() {
    delete archives_;
    delete containers_;
    delete plainContainers_;
    delete vault_;
    delete engine_;
    archives_ = nullptr;
    containers_ = plainContainers_ = nullptr;
    vault_ = nullptr;
    engine_ = nullptr;
    stepFault_ = nullptr;
  }
  void SetUp() override {
    if (!fx_) GTEST_SKIP() << "no engine";  // SetUpTestSuite has already failed the suite
  }
  static VolumeArchiveOptions options() {
    VolumeArchiveOptions o;
    o.backupsDir = backupsDir_;
    o.log = [](const std::string&) {};
    o.readyInterval = std::chrono::milliseconds(250);
    o.readyLimit = std::chrono::milliseconds(20'000);
    o.step_hook = [](const std::string& step) { return stepFault_ ? stepFault_(step) : ok_status(); };
    return o;
  }

  // A new project with its container made (stopped unless `running`), with the id
  // given or a new one.
  static std::string make_project(bool running = false, std::string id = uuid_v4()) {
    auto request = parse_create_project_request(idle_plan(id, !running));
    EXPECT_TRUE(request.ok());
    if (production_) {
      EXPECT_TRUE(run(containers_->ensure_quota_volume(id, 1)).ok());
    }
    auto created = run((plainContainers_ ? plainContainers_ : containers_)->create_project(*request));
    EXPECT_TRUE(created.ok()) << created.error().joined();
    return id;
  }
  static void remove_project(const std::string& id) { (void)run(containers_->destroy_project(id)); }

  // Runs a shell script in a throw-away busybox container with the volume at /vol.
  static std::string in_volume(const std::string& id, const std::string& script) {
    auto out = fx_->docker({"run", "--rm", "--network", "none", "-v", volume_name(id) + ":/vol", "busybox:stable",
                            "sh", "-ec", script});
    EXPECT_TRUE(out.ok()) << out.error().joined();
    return out.ok() ? out->out : std::string();
  }
  // Every entry with its type, mode, owner, size, link target and checksum, sorted:
  // equal snapshots mean byte-identical trees.
  static std::string snapshot(const std::string& id) {
    return in_volume(id,
                    "cd /vol; find . -mindepth 1 | sort | while IFS= read -r f; do "
                    "if [ -L \"$f\" ]; then echo \"L $f -> $(readlink \"$f\")\"; "
                    "elif [ -d \"$f\" ]; then echo \"D $f $(stat -c '%a %u:%g' \"$f\")\"; "
                    "else echo \"F $f $(stat -c '%a %u:%g %s' \"$f\") $(md5sum < \"$f\")\"; fi; done");
  }
  // The mixed content the backup tests start from.
  static void fill_original(const std::string& id) {
    in_volume(id,
             "mkdir -p /vol/empty /vol/sub/deeper; echo hello > '/vol/with space.txt'; "
             "ln -s 'with space.txt' /vol/link; head -c 300000 /dev/urandom > /vol/sub/deeper/random.bin; "
             "echo hidden > /vol/.hidden; chmod 600 /vol/.hidden; chown 1000:1000 /vol/sub; "
             "ln -s ../sub /vol/sub/deeper/up");
  }
  // Nothing of a replacement is left: no helper, no stage or undo volume.
  static void expect_no_leftovers(const std::string& id) {
    auto helpers = fx_->docker({"ps", "-aq", "--filter", "label=corvantis.volume-helper=1"});
    ASSERT_TRUE(helpers.ok());
    EXPECT_EQ(helpers->out, "");
    auto volumes = fx_->docker({"volume", "ls", "-q"});
    ASSERT_TRUE(volumes.ok());
    EXPECT_EQ(volumes->out.find(volume_name(id) + "-"), std::string::npos) << volumes->out;
  }
  static bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  static inline test::EngineFixture* fx_ = nullptr;
  static inline engine::EngineClient* engine_ = nullptr;
  static inline SecretVault* vault_ = nullptr;
  static inline ProjectContainers* containers_ = nullptr;
  static inline ProjectContainers* plainContainers_ = nullptr;  // production mode only
  static inline bool production_ = false;
  static inline std::string storageRoot_;
  // What the archive module's step hook answers at each step (nothing: success).
  static inline std::function<Status(const std::string& step)> stepFault_;
  static inline VolumeArchives* archives_ = nullptr;
  static inline std::string backupsDir_;
};

}  // namespace cv::agent::testing
