// The install script, run for real by bash as root in a private mount namespace,
// against stand-ins for docker, systemctl, apt-get, findmnt, mkfs.xfs and sleep on a
// PATH that holds nothing but the tools the script may use.
#include "runtime/install_script.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "common/agent_contract.h"
#include "common/crypto.h"
#include "common/spawn.h"
#include "platform/releases.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

// The repository's path is compiled in, so the tests find the stubs, the harness and the script
// from any working directory.
const std::string kSource = CORVANTIS_SOURCE_DIR;
const std::string kStubs = kSource + "/tests/runtime/install_stubs";
const std::string kHarness = kSource + "/tests/runtime/install_script_harness.sh";

// A credential in the form the script accepts: 64 lower-case hexadecimal characters.
const std::string kKey = "0d1e2f3a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6";
const std::string kVersion = "0123456789abcdef";
// The first 24 hexadecimal characters of the credential's SHA-256. It marks ownership in labels,
// names and the "installation" file without giving the credential away.
const std::string kId = installation_identifier(kKey);
// Paths as the script sees them inside the guest. GuestWorld::guest() turns them into real paths
// in the temporary directory.
const std::string kR = "/var/lib/corvantis-local";
const std::string kS = kR + "/storage";
// systemd names a mount unit after its path: "/" becomes "-", so a real "-" has to be written as
// \x2d. The doubled backslash is C++ escaping for a single one.
const std::string kMountUnit = "var-lib-corvantis\\x2dlocal-storage.mount";

// The real tools the script may call; everything else it could want is missing.
const std::vector<std::string> kTools = {"mountpoint", "stat",  "mkdir",   "flock", "sha256sum",
                                         "base64",     "mv",    "cp",      "chmod", "truncate",
                                         "df",         "tar",   "gzip",    "install",
                                         "systemd-escape"};

// A file that cannot be opened reads as "", so comparing with non-empty text also checks that the
// file exists.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Creates missing parent directories, which lets a test place a file deep in a fresh guest with
// one call.
void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Returns 0 when the path does not exist, which matches none of the expected modes. The mask drops
// the file type and keeps the permission and special bits.
mode_t mode_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A final newline does not produce an extra empty entry, and empty text gives an empty list.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// Returns the first executable match in a fixed list of directories, independent of the PATH of
// the test process, or "" when there is none.
std::string which(const std::string& tool) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::string p = std::string(dir) + "/" + tool;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// The result of one run. A status of -1 means that the script could not be run at all, as opposed
// to having exited with a failure.
struct RunOutcome {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> commands;  // what the stand-ins were asked, in order
};

// The guest as the script sees it: directories mounted over /etc, /var/lib, /run,
// /usr/local/lib and /mnt, the kernel release, the PATH and the stand-ins' state.
class GuestWorld {
 public:
  GuestWorld() {
    for (const char* d : {"etc/systemd/system", "var_lib", "run/systemd/system", "usr_local_lib",
                          "mnt/data", "bin", "state"})
      fs::create_directories(path(d));
    // A kernel release without "Microsoft" in it, so the guest is not taken for WSL unless a test
    // overwrites this file.
    write_file(path("osrelease"), "6.1.0-28-amd64\n");
    for (const auto& tool : kTools) {
      // Linking the tools one by one keeps others on this machine out of the script's reach. A
      // tool missing here is reported by name, which is clearer than a later failure inside the
      // script.
      std::string real = which(tool);
      EXPECT_FALSE(real.empty()) << tool << " is missing on this machine";
      fs::create_symlink(real, path("bin/" + tool));
    }
    // docker and mkfs.xfs are left out on purpose, so a new world resembles a bare guest. Tests
    // for a guest that already has them call add_stub().
    for (const char* stub : {"systemctl", "apt-get", "findmnt", "sleep"}) add_stub(stub);
  }

  std::string path(const std::string& rel) const { return dir_.file(rel); }
  // Where a guest path lives in this world.
  std::string guest(const std::string& p) const {
    // For example, /var/lib/corvantis-local/agent.env becomes var_lib/corvantis-local/agent.env in
    // the temporary directory. Each prefix ends in a slash, so the mount points themselves, such
    // as /etc, do not match and are reported as a failure.
    for (auto [prefix, local] : std::vector<std::pair<std::string, std::string>>{
             {"/var/lib/", "var_lib/"}, {"/etc/", "etc/"}, {"/usr/local/lib/", "usr_local_lib/"},
             {"/run/", "run/"}, {"/mnt/", "mnt/"}})
      if (p.rfind(prefix, 0) == 0) return path(local + p.substr(prefix.size()));
    ADD_FAILURE() << "not a world path: " << p;
    return "";
  }
  void add_stub(const std::string& name) {
    fs::create_symlink(kStubs + "/" + name, path("bin/" + name));
  }
  // State files are how a test tells the stubs what to answer. They stay between runs of the same
  // world.
  void set_state(const std::string& name, const std::string& content) {
    write_file(path("state/" + name), content);
  }
  // A container that already exists in the guest's (or the nested) engine.
  void add_container(const std::string& name, const std::string& label, const std::string& image,
                     const std::string& engine = "guest") {
    // The label names the installation that owns the container. The script compares it with its
    // own identifier before it reuses a container.
    write_file(path("state/" + engine + "/containers/" + name + "/label"), label + "\n");
    write_file(path("state/" + engine + "/containers/" + name + "/image"), image + "\n");
  }

  RunOutcome run(std::vector<std::string> args, const std::string& input,
                 std::vector<std::string> env = {}) {
    // Just the command log is reset, so each outcome lists its own commands while files,
    // containers and images stay. That is what makes a second call a rerun in the same guest.
    fs::remove(path("commands.log"));
    write_file(path("install.sh"), std::string(install_script()));
    SpawnOptions o;
    // A private mount namespace keeps the directories mounted over /etc, /var/lib and the others
    // invisible to the rest of the machine, and they vanish when the process ends.
    o.argv = {"unshare", "-m", "--propagation", "private", "/bin/bash", kHarness, dir_.path(),
              path("install.sh")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // The environment is built from nothing, so variables of the test process cannot influence the
    // script. Entries from env come last.
    std::vector<std::string> e = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "STUB_DIR=" + kStubs};
    e.insert(e.end(), env.begin(), env.end());
    o.env = e;
    auto r = run_command(o, input, std::chrono::seconds(60));
    RunOutcome out;
    // Records the failure and returns the default outcome, so a caller that expects status 0 or 1
    // fails as well.
    if (!r) {
      ADD_FAILURE() << r.error().joined();
      return out;
    }
    out.status = r->status;
    out.out = r->out;
    out.err = r->err;
    out.commands = lines(read_file(path("commands.log")));
    return out;
  }
  // The arguments of an ordinary installation: 24 GiB of storage, the agent version, the
  // installation identifier and an empty base, which puts the root at its default place.
  RunOutcome run_default(std::vector<std::string> env = {}) {
    return run({"24", kVersion, kId, ""}, default_input(), std::move(env));
  }
  static std::string default_input();
  static std::string archive();

 private:
  test::TempDir dir_;
};

// A small agent source archive with the two members the script reads.
std::string GuestWorld::archive() {
  // Built once and kept, because gzip and tar data contain times and a second build could differ.
  // The tests compare stored copies byte for byte with what this returns.
  static const std::string bytes = [] {
    test::TempDir d;
    write_file(d.file("apps/local/install/udp_bridge"), "print('bridge')\n");
    write_file(d.file("apps/local/install/agent.Dockerfile"), "FROM scratch\n");
    SpawnOptions o;
    o.argv = {"tar", "-czf", d.file("a.tar.gz"), "-C", d.path(), "apps"};
    auto r = run_command(o);
    EXPECT_TRUE(r && r->status == 0);
    return read_file(d.file("a.tar.gz"));
  }();
  return bytes;
}

// The credential line followed by the archive in base64, exactly as the script reads them from
// standard input.
std::string GuestWorld::default_input() { return install_script_input(kKey, archive()); }

std::string agent_run_line(const std::string& transport, const std::string& address,
                           const std::string& version = kVersion) {
  return "docker run -d --name corvantis-local-agent --label dev.corvantis.local=" + kId +
         " --restart unless-stopped --log-opt max-size=5m --log-opt max-file=2 --env-file " + kR +
         "/agent.env -e CORVANTIS_EDITION=local -e CORVANTIS_LOCAL_TRANSPORT=" + transport +
         " -e PUBLIC_BIND_IP=127.0.0.1 -e WORKLOAD_STORAGE_ROOT=" + kS +
         " -e WORKLOAD_NETWORK=corvantis-local-workloads -p " + address +
         ":18742:4000 -v /var/run/docker.sock:/var/run/docker.sock -v " + kR +
         "/agent-state:/var/lib/corvantis/state -v " + kR +
         "/backups:/var/lib/corvantis/backups corvantis-local-agent:" + version;
}

// Comparing the lists as text with one command per line makes a failed expectation show a readable
// difference.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

class InstallScriptTest : public ::testing::Test {
 protected:
  GuestWorld world;
};

TEST(InstallScriptText, PassesBashAndShellcheck) {
  test::TempDir d;
  write_file(d.file("install.sh"), std::string(install_script()));
  // bash -n parses the script without running it, and shellcheck then looks for common mistakes. A
  // machine without shellcheck fails this test instead of skipping it.
  for (std::vector<std::string> argv : {std::vector<std::string>{"bash", "-n", d.file("install.sh")},
                                        std::vector<std::string>{"shellcheck", "-s", "bash", d.file("install.sh")}}) {
    SpawnOptions o;
    o.argv = argv;
    auto r = run_command(o);
    ASSERT_TRUE(r) << argv[0] << ": " << r.error().joined();
    EXPECT_EQ(r->status, 0) << argv[0] << "\n" << r->out << r->err;
  }
  // The embedded text is the file in the repository.
  EXPECT_EQ(install_script(), read_file(kSource + "/install/install.sh"));
}

// The script's copies of values the service also holds.
TEST(InstallScriptText, CarriesTheSharedConstants) {
  // The assignments are matched with their quotes and line ends, so changing a value on one side
  // alone, in the script or in the service, fails here.
  std::string script(install_script());
  EXPECT_NE(script.find("readonly BRIDGE_KEY_SUFFIX='" + std::string(kBridgeKeySuffix) + "'\n"),
            std::string::npos);
  EXPECT_NE(script.find("readonly DIND_DIGEST='" + ReleaseTable{}.docker_dind_sha256 + "'\n"),
            std::string::npos);
  EXPECT_NE(script.find("\"$agent_address:" + std::to_string(kAgentPort) + ":4000\""), std::string::npos);
  EXPECT_NE(script.find("127.0.0.1:" + std::to_string(kBridgePort) + ":" + std::to_string(kBridgePort)),
            std::string::npos);
}

TEST(InstallScriptContract, ArgumentsAndInput) {
  // The first element is the script's text and the second the word "install". In a bash -c call
  // the word after the text becomes $0, which leaves "24" as $1, the same numbering that
  // GuestWorld::run() produces.
  auto args = install_script_arguments(24, kVersion, kId);
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], install_script());
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"install", "24", kVersion, kId, ""}));
  // Base64 turns each started group of 3 bytes into 4 characters: 155,564 bytes make 51,855 groups
  // and so 207,420 characters. With the 64-character credential and two newlines the input is
  // 207,486 bytes, which also shows that the base64 is not wrapped into lines.
  std::string archive(155'564, '\x8b');
  std::string input = install_script_input(kKey, archive);
  EXPECT_EQ(input.size(), 64u + 1 + 207'420 + 1);
  EXPECT_EQ(input, kKey + "\n" + base64_encode(archive) + "\n");
  EXPECT_EQ(kId, sha256_hex(kKey).substr(0, 24));
  // The agent version is the first 16 hexadecimal characters of the archive's digest, so a changed
  // archive gets another image tag.
  EXPECT_EQ(agent_version_from_digest(sha256_raw("archive")), sha256_hex("archive").substr(0, 16));
}

TEST_F(InstallScriptTest, FreshGuestGetsAManagedEngineAndReruns) {
  // What docker info will answer after the installation: overlay2 with its data on the new
  // storage, which the script accepts as its own managed engine.
  world.set_state("guest_info", "overlay2|" + kS + "/engine\n");
  const std::string apt = "DEBIAN_FRONTEND=noninteractive apt-get -qq ";
  const std::string inspect_agent = "docker container inspect corvantis-local-agent";
  const std::string label_agent =
      "docker container inspect --format {{index .Config.Labels \"dev.corvantis.local\"}} corvantis-local-agent";
  const std::string image_agent = "docker container inspect --format {{.Config.Image}} corvantis-local-agent";
  // The two questions by which the script judges an engine: its driver and data directory, then
  // the file system type and mount options below that directory.
  const std::vector<std::string> engine_check = {
      "docker info --format {{.Driver}}|{{.DockerRootDir}}",
      "findmnt -n -o FSTYPE,OPTIONS -T " + kS + "/engine"};

  auto first = world.run_default();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // Order matters here. The store is formatted under a partial name and mounted before Docker is
  // installed, because the engine keeps its data on that mount and must not start without it.
  std::vector<std::string> expected = {
      apt + "update", apt + "install -y xfsprogs", "mkfs.xfs -q -f " + kR + "/workloads.xfs.partial",
      "systemctl daemon-reload", "systemctl enable --now " + kMountUnit,
      "findmnt -n -o FSTYPE --target " + kS, apt + "update", apt + "install -y docker.io",
      "systemctl daemon-reload", "systemctl enable --now docker.service"};
  expected.insert(expected.end(), engine_check.begin(), engine_check.end());
  // The container is looked up again after the build, since the script decides separately whether
  // to replace an outdated one, start a stopped one or create a new one.
  for (const auto& l : std::vector<std::string>{
           inspect_agent, "docker image inspect corvantis-local-agent:" + kVersion,
           "docker build --pull -f apps/local/install/agent.Dockerfile -t corvantis-local-agent:" + kVersion + " -",
           inspect_agent, inspect_agent, agent_run_line("none", "127.0.0.1")})
    expected.push_back(l);
  // The whole sequence is compared, so an additional command fails the test just like a missing
  // one.
  EXPECT_EQ(joined(first.commands), joined(expected));

  // What the first run leaves in the guest.
  EXPECT_EQ(mode_of(world.guest(kR)), 0700u);
  EXPECT_EQ(mode_of(world.guest(kS)), 0700u);
  // The identifier is stored without a final newline, unlike the two secret files checked next.
  EXPECT_EQ(read_file(world.guest(kR + "/installation")), kId);
  EXPECT_EQ(read_file(world.guest(kR + "/agent.env")), "AGENT_TOKEN=" + kKey + "\n");
  // The bridge gets a key of its own, the SHA-256 of the credential followed by a fixed suffix, so
  // its file does not reveal the agent's credential. Both files are readable by root alone.
  EXPECT_EQ(read_file(world.guest(kR + "/bridge.key")),
            sha256_hex(kKey + std::string(kBridgeKeySuffix)) + "\n");
  EXPECT_EQ(mode_of(world.guest(kR + "/agent.env")), 0600u);
  EXPECT_EQ(mode_of(world.guest(kR + "/bridge.key")), 0600u);
  EXPECT_EQ(read_file(world.guest(kR + "/context.tar.gz")), GuestWorld::archive());
  EXPECT_EQ(read_file(world.path("state/guest/build-corvantis-local-agent_" + kVersion + ".stdin")),
            GuestWorld::archive());
  // Neither partial name may remain: a file gets its final name once it is complete, so an
  // interrupted run cannot leave a half-written store or archive that looks finished.
  EXPECT_FALSE(fs::exists(world.guest(kR + "/context.tar.gz.partial")));
  EXPECT_FALSE(fs::exists(world.guest(kR + "/workloads.xfs.partial")));
  // 24 GiB is 25,769,803,776 bytes. This is the file's apparent size and says nothing about the
  // disk blocks in use.
  EXPECT_EQ(fs::file_size(world.guest(kR + "/workloads.xfs")), 24ull << 30);
  // prjquota turns on XFS project quotas, which cannot be added to a mounted file system later.
  // Before=docker.service orders the mount ahead of the engine.
  EXPECT_EQ(read_file(world.guest("/etc/systemd/system/" + kMountUnit)),
            "[Unit]\nDescription=Corvantis project storage\nBefore=docker.service\n[Mount]\n"
            "What=" + kR + "/workloads.xfs\nWhere=" + kS + "\nType=xfs\nOptions=loop,prjquota\n"
            "[Install]\nWantedBy=local-fs.target\n");
  EXPECT_EQ(mode_of(world.guest("/etc/docker")), 0755u);
  EXPECT_EQ(read_file(world.guest("/etc/docker/daemon.json")),
            "{\"data-root\":\"" + kS + "/engine\",\"storage-driver\":\"overlay2\",\"features\":"
            "{\"containerd-snapshotter\":false},\"log-driver\":\"local\"}\n");
  // The marker records that this engine was set up by the script. The nested case below must not
  // leave one.
  EXPECT_TRUE(fs::exists(world.guest(kR + "/managed-engine")));
  // RequiresMountsFor ties Docker to the storage mount, so after a restart the engine cannot start
  // on the empty directory underneath.
  EXPECT_EQ(read_file(world.guest("/etc/systemd/system/docker.service.d/corvantis-local.conf")),
            "[Unit]\nRequiresMountsFor=" + kS + "\n");
  EXPECT_TRUE(fs::is_directory(world.guest(kR + "/agent-state")));
  EXPECT_TRUE(fs::is_directory(world.guest(kR + "/backups")));
  // The datagram bridge unit belongs to WSL guests, and this one is not.
  EXPECT_FALSE(fs::exists(world.guest("/etc/systemd/system/corvantis-local-udp.service")));

  // A rerun reuses the store, the units, the image and the container.
  world.set_state("guest/containers/corvantis-local-agent/state", "exited\n");
  // Removed to show that a rerun writes the file again from its input.
  fs::remove(world.guest(kR + "/agent.env"));
  auto second = world.run_default();
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  // No apt-get, mkfs.xfs or docker build appears this time: packages, store and image are found in
  // place, while the mount and engine units are enabled again.
  expected = {"systemctl daemon-reload", "systemctl enable --now " + kMountUnit,
              "findmnt -n -o FSTYPE --target " + kS, "systemctl daemon-reload",
              "systemctl enable --now docker.service"};
  expected.insert(expected.end(), engine_check.begin(), engine_check.end());
  for (const auto& l : std::vector<std::string>{inspect_agent, label_agent,
                                                "docker image inspect corvantis-local-agent:" + kVersion,
                                                inspect_agent, image_agent, inspect_agent,
                                                "docker start corvantis-local-agent"})
    expected.push_back(l);
  EXPECT_EQ(joined(second.commands), joined(expected));
  EXPECT_EQ(read_file(world.path("state/guest/containers/corvantis-local-agent/state")), "running\n");
  EXPECT_EQ(read_file(world.guest(kR + "/agent.env")), "AGENT_TOKEN=" + kKey + "\n");

  // A new agent version builds its image and replaces the container.
  const std::string next = "fedcba9876543210";
  // The same guest with another version. The archive is unchanged, so the version argument alone
  // calls for a new image.
  auto third = world.run({"24", next, kId, ""}, GuestWorld::default_input());
  ASSERT_EQ(third.status, 0) << third.out << third.err;
  // The rerun ended with seven agent commands. Dropping the last five keeps the first lookup and
  // the label check, which are the same for a new version.
  expected.resize(expected.size() - 5);  // up to the agent's label check
  // The new image is built before the old container is removed, so a failed build leaves the old
  // agent in place. The lookup after docker rm finds nothing, which leads to a new docker run.
  for (const auto& l : std::vector<std::string>{
           "docker image inspect corvantis-local-agent:" + next,
           "docker build --pull -f apps/local/install/agent.Dockerfile -t corvantis-local-agent:" + next + " -",
           inspect_agent, image_agent, "docker rm -f corvantis-local-agent", inspect_agent,
           agent_run_line("none", "127.0.0.1", next)})
    expected.push_back(l);
  EXPECT_EQ(joined(third.commands), joined(expected));
}

TEST_F(InstallScriptTest, UnsuitableEngineGetsANestedOneAndReruns) {
  world.add_stub("docker");
  world.add_stub("mkfs.xfs");
  // Docker's data lies on ext4, which fails the script's requirement of XFS with project quotas.
  // The existing engine is kept as it is and a second one runs inside a container.
  world.set_state("root_mount", "ext4   rw,relatime\n");
  // The nested engine fails its first two probes and answers the third, which gives the two "sleep
  // 1" entries expected below.
  world.set_state("nested_info_failures", "2\n");
  // The docker stub logs this prefix when a command is addressed to the nested engine's socket,
  // which tells the two engines apart in the list.
  const std::string nested = "[unix://" + kR + "/run/docker.sock] ";
  const std::string network = "corvantis-local-" + kId;
  // The bridge runs in a background loop as nobody and is restarted two seconds after it ends.
  // exec then makes the Docker daemon the container's main process, so the container lives and
  // stops with the daemon.
  const std::string boot =
      "export CREDENTIALS_DIRECTORY=/creds CORVANTIS_BRIDGE_BIND=0.0.0.0; (while :; do su-exec nobody "
      "/usr/bin/python3 /bridge || true; sleep 2; done) & exec dockerd-entrypoint.sh dockerd "
      "--host=unix:///var/run/docker.sock";
  const std::string engine_run =
      "docker run -d --name corvantis-local-engine --label dev.corvantis.local=" + kId +
      " --restart unless-stopped --privileged --network " + network +
      " --log-opt max-size=5m --log-opt max-file=2 -p 127.0.0.1:18742:18742 -p 127.0.0.1:18745:18745"
      " -e DOCKER_TLS_CERTDIR= -v " + kS + "/engine:/var/lib/docker -v " + kS + ":" + kS + " -v " + kR +
      "/run:/var/run -v " + kR + "/agent-state:" + kR + "/agent-state -v " + kR + "/backups:" + kR +
      "/backups -v " + kR + "/nested/bridge:/bridge:ro -v " + kR +
      "/nested/bridge.key:/creds/bridge.key:ro -v " + kR +
      "/nested/daemon.json:/etc/docker/daemon.json:ro --entrypoint sh corvantis-local-nested:1 -ec " + boot;
  const std::string inspect_engine = "docker container inspect corvantis-local-engine";
  const std::string inspect_agent = nested + "docker container inspect corvantis-local-agent";
  // The part shared by the first run and the rerun. Formatting is not in it, because that happens
  // once.
  const std::vector<std::string> store = {"systemctl daemon-reload", "systemctl enable --now " + kMountUnit,
                                          "findmnt -n -o FSTYPE --target " + kS,
                                          "docker info --format {{.Driver}}|{{.DockerRootDir}}",
                                          "findmnt -n -o FSTYPE,OPTIONS -T /var/lib/docker"};

  auto first = world.run_default();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  std::vector<std::string> expected = {"mkfs.xfs -q -f " + kR + "/workloads.xfs.partial"};
  expected.insert(expected.end(), store.begin(), store.end());
  for (const auto& l : std::vector<std::string>{
           inspect_engine, inspect_engine, "docker build -t corvantis-local-nested:1 -",
           "docker network inspect " + network,
           "docker network create --label dev.corvantis.local=" + kId + " " + network,
           "docker network inspect --format {{index .Labels \"dev.corvantis.local\"}} " + network, engine_run,
           nested + "docker info", "sleep 1", nested + "docker info", "sleep 1", nested + "docker info",
           inspect_agent, nested + "docker image inspect corvantis-local-agent:" + kVersion,
           nested + "docker build --pull -f apps/local/install/agent.Dockerfile -t corvantis-local-agent:" +
               kVersion + " -",
           inspect_agent, inspect_agent, nested + agent_run_line("all", "0.0.0.0")})
    expected.push_back(l);
  EXPECT_EQ(joined(first.commands), joined(expected));
  // The base image is pinned by digest, so the nested image does not follow a moving tag.
  EXPECT_EQ(read_file(world.path("state/guest/build-corvantis-local-nested_1.stdin")),
            "FROM docker:dind@sha256:" + ReleaseTable{}.docker_dind_sha256 +
                "\nRUN apk add --no-cache python3 su-exec\n");
  EXPECT_EQ(read_file(world.guest(kR + "/nested/bridge")), "print('bridge')\n");
  EXPECT_EQ(read_file(world.guest(kR + "/nested/bridge.key")), read_file(world.guest(kR + "/bridge.key")));
  // These copies are readable by everyone because the bridge runs as nobody in the container. On
  // the guest they sit in a directory of mode 0700, so other users there cannot reach them.
  EXPECT_EQ(mode_of(world.guest(kR + "/nested/bridge")), 0444u);
  EXPECT_EQ(mode_of(world.guest(kR + "/nested/bridge.key")), 0444u);
  EXPECT_EQ(read_file(world.guest(kR + "/nested/daemon.json")),
            "{\"storage-driver\":\"overlay2\",\"features\":{\"containerd-snapshotter\":false}}\n");
  for (const auto& d : {kR + "/run", kS + "/engine", kR + "/agent-state", kR + "/backups", kR + "/nested"})
    EXPECT_EQ(mode_of(world.guest(d)), 0700u) << d;
  // The guest's own engine is left alone.
  EXPECT_FALSE(fs::exists(world.guest("/etc/docker/daemon.json")));
  EXPECT_FALSE(fs::exists(world.guest(kR + "/managed-engine")));

  // A rerun only starts the existing engine and agent.
  auto second = world.run_default();
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  // The store is mounted and the engine judged as before, but no image, network or container is
  // created again.
  expected = store;
  for (const auto& l : std::vector<std::string>{
           inspect_engine,
           "docker container inspect --format {{index .Config.Labels \"dev.corvantis.local\"}} corvantis-local-engine",
           inspect_engine, "docker start corvantis-local-engine", nested + "docker info", inspect_agent,
           nested + "docker container inspect --format {{index .Config.Labels \"dev.corvantis.local\"}} corvantis-local-agent",
           nested + "docker image inspect corvantis-local-agent:" + kVersion, inspect_agent,
           nested + "docker container inspect --format {{.Config.Image}} corvantis-local-agent", inspect_agent,
           nested + "docker start corvantis-local-agent"})
    expected.push_back(l);
  EXPECT_EQ(joined(second.commands), joined(expected));
  // The read-only mode also holds after a rerun, which has to replace a file that carries no write
  // permission.
  EXPECT_EQ(mode_of(world.guest(kR + "/nested/bridge")), 0444u);
}

TEST_F(InstallScriptTest, NestedEngineThatNeverAnswersStopsAfterNinetySeconds) {
  world.add_stub("docker");
  world.add_stub("mkfs.xfs");
  // XFS by itself is not enough: with noquota the engine is as unsuitable as on ext4.
  world.set_state("root_mount", "xfs    rw,relatime,noquota\n");  // XFS without project quotas
  world.set_state("nested_info_failures", "never\n");
  auto r = world.run_default();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The sleep stub logs the call without waiting, so ninety rounds fit within the 60 seconds that
  // run() allows.
  size_t infos = 0, sleeps = 0;
  for (const auto& c : r.commands) {
    if (c == "[unix://" + kR + "/run/docker.sock] docker info") ++infos;
    if (c == "sleep 1") ++sleeps;
    // The script must stop before it addresses the agent in an engine that does not answer.
    EXPECT_EQ(c.find("corvantis-local-agent"), std::string::npos) << c;
  }
  // Each failed probe is followed by a one-second pause, the last one included, so the counts are
  // equal.
  EXPECT_EQ(infos, 90u);
  EXPECT_EQ(sleeps, 90u);
}

// Checks the WSL path, where the agent runs in the guest's own engine and a systemd service runs
// the datagram bridge beside it.
TEST(InstallScriptWsl, UsableEngineGetsTheDatagramBridgeWithItsInterpreter) {
  const std::string apt = "DEBIAN_FRONTEND=noninteractive apt-get -qq ";
  struct Case {
    std::string name;
    bool python3;                           // the guest has /usr/bin/python3
    std::vector<std::string> interpreter;   // commands that provide it
  };
  const std::vector<Case> cases = {
      {"interpreter present", true, {}},
      // The unit would fail at every start without it.
      {"interpreter missing", false, {apt + "update", apt + "install -y python3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuestWorld world;
    world.add_stub("docker");
    world.add_stub("mkfs.xfs");
    // "Microsoft" in the kernel release is what sets this guest apart from the others. root_mount
    // is left unset, so the docker and findmnt stubs describe a usable engine.
    write_file(world.path("osrelease"), "5.15.167.4-Microsoft-standard-WSL2\n");
    std::vector<std::string> env;
    if (!c.python3) env.push_back("NO_PYTHON3=1");
    auto r = world.run_default(env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> expected = {"docker container inspect corvantis-local-agent",
                                         agent_run_line("udp", "127.0.0.1")};
    // The interpreter is installed after the agent has been started and before the bridge program
    // is copied and its unit enabled.
    expected.insert(expected.end(), c.interpreter.begin(), c.interpreter.end());
    for (const auto& l : {"docker cp corvantis-local-agent:/app/apps/local/install/udp_bridge " + kR + "/bridge",
                          std::string("systemctl daemon-reload"),
                          std::string("systemctl enable --now corvantis-local-udp")})
      expected.push_back(l);
    // Guards the iterator arithmetic below: stepping back further than the list is long would be
    // undefined behaviour.
    ASSERT_GE(r.commands.size(), expected.size());
    // Only the end of the list is compared, because the storage and engine steps before it are
    // covered by other tests.
    std::vector<std::string> tail(r.commands.end() - static_cast<long>(expected.size()), r.commands.end());
    EXPECT_EQ(joined(tail), joined(expected));
    // The docker stub writes this text for docker cp, so finding it here shows that the program
    // came out of the agent's container and was then installed under /usr/local/lib.
    EXPECT_EQ(read_file(world.guest("/usr/local/lib/corvantis-local-udp")),
              "bridge program copied from corvantis-local-agent:/app/apps/local/install/udp_bridge\n");
    EXPECT_EQ(mode_of(world.guest("/usr/local/lib/corvantis-local-udp")), 0644u);
    // DynamicUser gives the service an unprivileged user that cannot read the root-only key file.
    // LoadCredential has systemd read the key and hand it over, so the file can keep its mode
    // 0600.
    EXPECT_EQ(read_file(world.guest("/etc/systemd/system/corvantis-local-udp.service")),
              "[Unit]\nDescription=Corvantis WSL loopback datagram bridge\n[Service]\nDynamicUser=yes\n"
              "LoadCredential=bridge.key:" + kR + "/bridge.key\n"
              "ExecStart=/usr/bin/python3 /usr/local/lib/corvantis-local-udp\nRestart=on-failure\n"
              "NoNewPrivileges=yes\nProtectSystem=strict\nPrivateTmp=yes\n[Install]\nWantedBy=multi-user.target\n");
  }
}

// One guest set-up before a run, and what the run must end with.
struct StopCase {
  std::string name;
  // Changes a fresh guest before the run; it may be empty, in which case nothing is changed.
  std::function<void(GuestWorld&)> setup;
  // Additional variables for the harness, such as the mode and owner of the /mnt/data mount or the
  // size of /var/lib.
  std::vector<std::string> env;
  // The fourth script argument. It has no effect when args is set, since args replaces all four.
  std::string base;
  std::string message;  // the line printed before exit status 1; "" for a silent stop
  std::vector<std::string> args = {};  // replaces the default arguments when set
  std::string input = "";              // replaces the default input when set
};

// Gives the guest both programs, so a case that should stop elsewhere does not go through package
// installation first.
void with_engine(GuestWorld& w) {
  w.add_stub("docker");
  w.add_stub("mkfs.xfs");
}

void run_stop_cases(const std::vector<StopCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new guest for each case, because files left by one stop could cause the next.
    GuestWorld world;
    if (c.setup) c.setup(world);
    std::vector<std::string> args = c.args.empty() ? std::vector<std::string>{"24", kVersion, kId, c.base} : c.args;
    auto r = world.run(args, c.input.empty() ? GuestWorld::default_input() : c.input, c.env);
    // The status is the same for each stop. The whole of standard output is compared, so a silent
    // stop must print nothing there.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, c.message.empty() ? "" : c.message + "\n") << r.err;
  }
}

TEST(InstallScriptStops, EveryMessageOfTheTable) {
  // Each case arranges one obstacle and otherwise leaves the guest in order, so the message
  // identifies the check that stopped the run.
  std::vector<StopCase> cases = {
      {"base is a plain directory", with_engine, {}, "/mnt/data", "Select a root-owned disk mount beneath /mnt."},
      {"base mount writable by others", with_engine, {"MNT_DATA_MODE=0777"}, "/mnt/data",
       "Select a root-owned disk mount beneath /mnt."},
      {"base mount writable by its group", with_engine, {"MNT_DATA_MODE=0775"}, "/mnt/data",
       "Select a root-owned disk mount beneath /mnt."},
      {"base mount owned by a user", with_engine, {"MNT_DATA_MODE=0755", "MNT_DATA_OWNER=1000"}, "/mnt/data",
       "Select a root-owned disk mount beneath /mnt."},
      {"no systemd", [](GuestWorld& w) { fs::remove_all(w.path("run/systemd")); }, {}, "",
       "Enable systemd in the workload environment and restart it."},
      {"root holds something else",
       [](GuestWorld& w) { write_file(w.guest(kR + "/notes.txt"), "mine"); }, {}, "",
       "The workload storage path is already in use."},
      {"root's storage is not empty",
       [](GuestWorld& w) {
         // A lock file and a storage directory are what an interrupted first run leaves, and they
         // are tolerated. The file inside storage is what makes this root foreign.
         write_file(w.guest(kR + "/install.lock"), "");
         write_file(w.guest(kS + "/data"), "x");
       },
       {}, "", "The workload storage path is already in use."},
      {"installation is a directory",
       [](GuestWorld& w) { fs::create_directories(w.guest(kR + "/installation")); }, {}, "",
       "The workload storage path is already in use."},
      {"another installation",
       [](GuestWorld& w) {
         // Well formed with its 24 characters but different from kId, so it is read as another
         // installation's mark and gets its own message.
         write_file(w.guest(kR + "/installation"), "ffffffffffffffffffffffff");
       },
       {}, "", "This machine already belongs to a different Corvantis installation."},
      {"too little space", with_engine, {"VAR_LIB_SIZE=1g"}, "", "Free at least 4 GiB on the workload disk."},
      {"Docker data without docker",
       [](GuestWorld& w) {
         // mkfs.xfs is present and docker is not. Docker data without the program points to an
         // earlier installation, which the script must not take over by installing its own engine.
         w.add_stub("mkfs.xfs");
         fs::create_directories(w.guest("/var/lib/docker"));
       },
       {}, "", "Existing Docker data found. Configure Docker with XFS project quotas before continuing."},
      {"Docker configuration without docker",
       [](GuestWorld& w) {
         w.add_stub("mkfs.xfs");
         write_file(w.guest("/etc/docker/daemon.json"), "{}");
       },
       {}, "", "Existing Docker data found. Configure Docker with XFS project quotas before continuing."},
      {"engine name taken",
       [](GuestWorld& w) {
         with_engine(w);
         // The ext4 root sends the script down the nested path, the one on which it looks for a
         // container of this name.
         w.set_state("root_mount", "ext4   rw\n");
         w.add_container("corvantis-local-engine", "someone-else", "docker:dind");
       },
       {}, "", "The workload engine name is already in use."},
      {"agent name taken",
       [](GuestWorld& w) {
         with_engine(w);
         // The engine is suitable here, so the run gets as far as the agent and finds a container
         // with another owner's label.
         w.add_container("corvantis-local-agent", "someone-else", "agent:1");
       },
       {}, "", "The local agent name belongs to a different installation."},
  };
  run_stop_cases(cases);
}

TEST(InstallScriptStops, SilentlyOnMalformedInput) {
  const std::string upper = [] {
    std::string k = kKey;
    // toupper needs a value in the range of unsigned char, hence the inner cast. Digits stay the
    // same, so the key keeps its length and differs in case alone.
    for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
  }();
  // Disk sizes of 9 and 501 lie just outside the accepted range of 10 to 500. The other values
  // include path steps, a space and a semicolon, which must be refused before they get into a path
  // or a command.
  std::vector<StopCase> cases = {
      {"disk 9", with_engine, {}, "", "", {"9", kVersion, kId, ""}},
      {"disk 501", with_engine, {}, "", "", {"501", kVersion, kId, ""}},
      {"disk not digits", with_engine, {}, "", "", {"2x", kVersion, kId, ""}},
      {"disk missing", with_engine, {}, "", "", {"", kVersion, kId, ""}},
      {"base with a space", with_engine, {}, "/mnt/a b"},
      {"base /mnt/..", with_engine, {}, "/mnt/.."},
      {"base /mnt/.", with_engine, {}, "/mnt/."},
      {"base too deep", with_engine, {}, "/mnt/data/x"},
      {"base outside /mnt", with_engine, {}, "/var"},
      {"base is a link",
       [](GuestWorld& w) {
         with_engine(w);
         // The link leads to a mount that would be accepted under its own name, given mode 0755,
         // so being a link is the reason for the refusal.
         fs::create_symlink("/mnt/data", w.path("mnt/link"));
       },
       {"MNT_DATA_MODE=0755"}, "/mnt/link"},
      {"credential of 63 characters", with_engine, {}, "", "", {}, kKey.substr(1) + "\n" + base64_encode(GuestWorld::archive()) + "\n"},
      {"upper-case credential", with_engine, {}, "", "", {}, upper + "\n" + base64_encode(GuestWorld::archive()) + "\n"},
      {"not root", with_engine, {"RUN_AS=65534"}, ""},
      {"store is not XFS",
       [](GuestWorld& w) {
         with_engine(w);
         // Mounting seems to succeed but the storage path reports ext4. The script has to check
         // the result, since without XFS there would be no project quotas.
         w.set_state("store_fstype", "ext4\n");
       },
       {}, ""},
      {"network of another installation",
       [](GuestWorld& w) {
         with_engine(w);
         // Again needed for the nested path, because the network exists for the nested engine. Its
         // label names another owner, so it must not be joined.
         w.set_state("root_mount", "ext4   rw\n");
         write_file(w.path("state/guest/networks/corvantis-local-" + kId + "/label"), "other\n");
       },
       {}, ""},
      {"malformed agent version", with_engine, {}, "", "", {"24", "v1;reboot", kId, ""}},
      {"malformed installation", with_engine, {}, "", "", {"24", kVersion, "../../etc", ""}},
  };
  run_stop_cases(cases);
}

// A foreign root is refused before standard input is read: of the root only the
// lock file is touched, and nothing of the credential is stored.
TEST_F(InstallScriptTest, ForeignRootNeverSeesTheCredential) {
  with_engine(world);
  write_file(world.guest(kR + "/installation"), "ffffffffffffffffffffffff");
  auto r = world.run_default();
  EXPECT_EQ(r.status, 1);
  std::set<std::string> entries;
  // Collects names in a set because directory_iterator returns them in no fixed order.
  for (const auto& e : fs::directory_iterator(world.guest(kR))) entries.insert(e.path().filename());
  // No agent.env, bridge.key or context archive is among the entries, so neither the credential
  // nor anything derived from it was written.
  EXPECT_EQ(entries, (std::set<std::string>{"installation", "install.lock", "storage"}));
  EXPECT_EQ(read_file(world.guest(kR + "/installation")), "ffffffffffffffffffffffff");
  // The refusal also comes before the first call to a stubbed program.
  EXPECT_TRUE(r.commands.empty());
}

TEST_F(InstallScriptTest, HeldLockStopsASecondRun) {
  with_engine(world);
  // The root carries this installation's mark, which leaves the held lock as the obstacle.
  write_file(world.guest(kR + "/installation"), kId);
  write_file(world.guest(kR + "/install.lock"), "");
  // flock locks belong to the open file, so this descriptor conflicts with the one the script
  // opens on the same file. O_CLOEXEC keeps the spawned process from inheriting it and with it the
  // lock.
  int fd = ::open(world.guest(kR + "/install.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes an unexpected holder fail the test at once instead of blocking it.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = world.run_default();
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Another runtime installation is in progress.\n");
  // The run stopped before it stored the credential.
  EXPECT_FALSE(fs::exists(world.guest(kR + "/agent.env")));
}

// A first run interrupted between creating the root and binding it leaves only the
// lock file and the empty storage directory; the next run takes the root over.
TEST_F(InstallScriptTest, InterruptedFirstRunIsTakenOver) {
  with_engine(world);
  fs::create_directories(world.guest(kS));
  write_file(world.guest(kR + "/install.lock"), "");
  auto r = world.run_default();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(world.guest(kR + "/installation")), kId);

  // An even earlier interruption, in a second guest: the lock file exists but the storage
  // directory does not.
  GuestWorld lock_only;
  with_engine(lock_only);
  write_file(lock_only.guest(kR + "/install.lock"), "");
  r = lock_only.run_default();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(InstallScriptTest, RootOwnedMountBelowMntIsAccepted) {
  with_engine(world);
  // With a base the root moves from /var/lib/corvantis-local to /mnt/data/corvantis-local. Mode
  // 0755 turns /mnt/data into a mount that root alone can write to, which the script requires.
  auto r = world.run({"24", kVersion, kId, "/mnt/data"}, GuestWorld::default_input(), {"MNT_DATA_MODE=0755"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(std::find(r.commands.begin(), r.commands.end(),
                      "systemctl enable --now mnt-data-corvantis\\x2dlocal-storage.mount"),
            r.commands.end());
  // Set when one of the commands contains the moved storage path. The space at the end of the
  // search text makes the path match in full and not as the beginning of a longer one.
  bool storage_root = false;
  for (const auto& c : r.commands)
    storage_root |= c.find("-e WORKLOAD_STORAGE_ROOT=/mnt/data/corvantis-local/storage ") != std::string::npos;
  EXPECT_TRUE(storage_root);
}

}  // namespace
}  // namespace cv
