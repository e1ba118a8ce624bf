/*
 * Runs one private Docker engine with its own image registry for the whole test program. The first
 * get() starts both and later calls return the same engine or the same error, without a second
 * attempt. The registry comes up before the engine, which uses it as its mirror, and is then
 * filled through that engine. File locks tell parallel test programs which directories and address
 * pools are taken, and stop() releases everything, with the directory lock last.
 */
#include "support/engine_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

extern char** environ;

namespace cv::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDockerCli = "/usr/bin/docker";
// As nginx does, the stand-in ends on SIGTERM (busybox httpd as process 1 would
// ignore it and every stop would wait out its grace period).
constexpr const char* kNginxCmd =
    R"(CMD ["sh", "-c", "trap 'exit 0' TERM; httpd -f -p 80 -h /usr/share/nginx/html & wait"])";

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

Status require_tool(const std::string& path, const char* package) {
  if (!executable(path)) {
    return Error(path + " is missing (install the Debian package " + package + ")");
  }
  return ok_status();
}

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket is
// closed again so that the registry can bind the port itself.
Result<int> free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return errno_error(err);
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

bool tcp_answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool unix_answers_ping(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    // A successful connect does not show that the engine can serve requests, so only a 200 answer
    // to a ping counts.
    const char req[] = "GET /_ping HTTP/1.0\r\nHost: docker\r\n\r\n";
    ok = ::write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1);
    // Zeroed and filled to at most 255 bytes, so the text stays terminated for strstr.
    char buf[256] = {};
    ssize_t n = ok ? ::read(fd, buf, sizeof buf - 1) : -1;
    ok = n > 0 && std::strstr(buf, " 200 ") != nullptr;
  }
  ::close(fd);
  return ok;
}

bool exited_within(const Child& child, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child uncollected, so the later wait_blocking can still reap it.
    // With WNOHANG waitid also returns 0 when nothing has ended, and si_pid, zeroed above, tells
    // the two apart.
    if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::vector<std::string> environment_with(std::vector<std::string> extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra) {
      // Compares names up to and including the '=', so "DOCKER_HOST=x" is replaced but
      // "DOCKER_HOST_X=1" is kept. Each extra entry must contain '=': without one the compared
      // length wraps to 0, everything matches and the whole inherited environment is dropped.
      if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  for (auto& x : extra) env.push_back(std::move(x));
  return env;
}

Result<int> open_log(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_error().context("cannot open " + path);
  return fd;
}

// Keeps an error message short by returning only the end of a log. A file that cannot be opened
// gives an empty string.
std::string tail(const std::string& path, size_t bytes = 2000) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

// Claims one of 100 private address pools for this engine's networks, so parallel
// engines never hand out overlapping bridge subnets. Returns the lock descriptor.
Result<std::pair<int, int>> claim_address_pool() {
  for (int k = 0; k < 100; ++k) {
    std::string path = "/tmp/corvantis-engine-pool-" + std::to_string(k) + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::make_pair(fd, 100 + k);
    ::close(fd);
  }
  return Error("no free address pool for a test engine");
}

// Removes a directory tree after lazily unmounting whatever is mounted below it.
void remove_tree(const std::string& dir) {
  SpawnOptions o;
  // The reverse sort puts nested mounts before the ones that hold them. Unmounting comes before rm
  // so that the removal does not reach into mounted content. The path is passed as $1, so the
  // shell does not parse it as code.
  o.argv = {"/bin/sh", "-c",
            "grep -o \" $1/[^ ]*\" /proc/self/mounts | sort -r | while read -r m; do umount -l \"$m\"; done; "
            "rm -rf \"$1\"",
            "cleanup", dir};
  (void)run_command(o, {}, std::chrono::seconds(60));
}

// Engines of test programs that were killed leave their directories behind. Each
// live engine holds a lock on its directory's .owner file; a directory whose lock
// is free belongs to nobody any more.
void sweep_abandoned_engines() {
  DIR* tmp = ::opendir("/tmp");
  if (!tmp) return;
  std::vector<std::string> stale;
  while (auto* e = ::readdir(tmp)) {
    std::string name = e->d_name;
    if (name.rfind("cv-engine-", 0) != 0) continue;
    std::string dir = "/tmp/" + name;
    // Opened without O_CREAT, so a directory that has no owner file yet does not get one from the
    // sweep.
    int fd = ::open((dir + "/.owner").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      // Made before the lock existed, or mid-start: only old ones are abandoned.
      struct stat st;
      if (::stat(dir.c_str(), &st) == 0 && st.st_mtime < ::time(nullptr) - 600) stale.push_back(dir);
      continue;
    }
    // LOCK_NB makes the attempt fail at once while a live engine holds the lock, and that
    // directory is left alone.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) stale.push_back(dir);
    ::close(fd);
  }
  ::closedir(tmp);
  // Removal waits until the scan is over, so /tmp is not changed while it is being read.
  for (const auto& dir : stale) remove_tree(dir);
}

std::unique_ptr<EngineFixture>& instance() {
  static std::unique_ptr<EngineFixture> fixture;
  return fixture;
}

}  // namespace

Result<EngineFixture*> EngineFixture::get() {
  static std::once_flag once;
  static Status started;
  std::call_once(once, [] {
    // This first use constructs the static pointer before the exit handler below is registered.
    // Exit runs in reverse order, so the handler still finds the pointer alive.
    instance().reset(new EngineFixture());
    started = instance()->start();
    if (!started.ok()) instance()->stop();
    // Stop the engine when the program ends, also when a test calls exit().
    std::atexit([] { instance().reset(); });
  });
  if (!started.ok()) return started.error();
  return instance().get();
}

EngineFixture::~EngineFixture() { stop(); }

Status EngineFixture::start() {
  // Tools are checked before anything is created, so a missing one is reported by package name and
  // leaves nothing to clean up.
  CV_TRY_STATUS(require_tool("/usr/sbin/dockerd", "docker.io"));
  CV_TRY_STATUS(require_tool(kDockerCli, "docker.io"));
  CV_TRY_STATUS(require_tool("/usr/bin/docker-registry", "docker-registry"));
  CV_TRY_STATUS(require_tool("/bin/busybox", "busybox-static"));
  CV_TRY_STATUS(require_tool("/usr/bin/musl-gcc", "musl-tools"));
  CV_TRY_STATUS(require_tool("/usr/bin/setpriv", "util-linux"));

  sweep_abandoned_engines();
  char tmpl[] = "/tmp/cv-engine-XXXXXX";
  if (!::mkdtemp(tmpl)) return errno_error().context("cannot make the engine directory");
  root_ = tmpl;
  // Held until stop(). Until the file exists, another program's sweep spares this directory
  // because it is younger than 600 s. O_CLOEXEC keeps the lock out of the spawned servers, which
  // could otherwise hold it after this program has died.
  ownerLockFd_ = ::open((root_ + "/.owner").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (ownerLockFd_ < 0 || ::flock(ownerLockFd_, LOCK_EX) != 0) {
    return errno_error().context("cannot lock the engine directory");
  }
  socket_ = root_ + "/docker.sock";

  // Images first: the build is cached, and a failure here needs no engine.
  const std::string images = std::string(CORVANTIS_BINARY_DIR) + "/test-images";
  {
    SpawnOptions build;
    build.argv = {"/bin/sh", std::string(CORVANTIS_SOURCE_DIR) + "/tests/support/engine_images/build_images.sh",
                  images};
    auto built = run_command(build, {}, 120s);
    // Two failures are told apart: the command could not be run to its end, or the script ran and
    // returned a non-zero status.
    if (!built.ok()) return std::move(built).error().context("building the test images failed");
    if (built->status != 0) return Error("building the test images failed: " + built->err);
  }

  // The registry.
  registryPort_ = CV_TRY(free_loopback_port());
  {
    // The block closes the stream, so the file is complete before the registry reads it.
    std::ofstream config(root_ + "/registry.yml");
    config << "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: "
           << root_ << "/registry\n  delete:\n    enabled: true\nhttp:\n  addr: 127.0.0.1:"
           << registryPort_ << "\n";
  }
  {
    int log = CV_TRY(open_log(root_ + "/registry.log"));
    SpawnOptions reg;
    // setpriv asks the kernel to send SIGTERM when the parent dies, so a killed test program does
    // not leave the server running. It then turns into the server by exec, so the child's pid is
    // the server's own.
    reg.argv = {"/usr/bin/setpriv", "--pdeathsig", "TERM", "/usr/bin/docker-registry", "serve",
                root_ + "/registry.yml"};
    reg.in = StdioSpec::null();
    reg.out = StdioSpec::file(log);
    reg.err = StdioSpec::file(log);
    auto child = spawn(reg);
    ::close(log);
    if (!child.ok()) return std::move(child).error().context("starting docker-registry failed");
    registry_ = std::move(child).value();
  }
  for (int i = 0; !tcp_answers(registryPort_); ++i) {
    // About 200 waits of 25 ms give the registry some 5 s.
    if (i > 200) return Error("docker-registry did not start: " + tail(root_ + "/registry.log"));
    std::this_thread::sleep_for(25ms);
  }

  // The engine.
  auto pool = CV_TRY(claim_address_pool());
  // Stored at once so that stop() releases the pool whichever later step fails.
  poolLockFd_ = pool.first;
  {
    // An explicit empty configuration keeps the engine from reading the machine's default
    // daemon.json.
    std::ofstream(root_ + "/daemon.json") << "{}\n";
    int log = CV_TRY(open_log(root_ + "/dockerd.log"));
    const std::string mirror = "127.0.0.1:" + std::to_string(registryPort_);
    SpawnOptions d;
    d.argv = {"/usr/bin/setpriv", "--pdeathsig", "TERM", "/usr/sbin/dockerd",
              "--config-file", root_ + "/daemon.json",
              "--host", "unix://" + socket_,
              "--data-root", root_ + "/data",
              "--exec-root", root_ + "/exec",
              "--pidfile", root_ + "/docker.pid",
              "--bridge=none", "--iptables=false", "--ip6tables=false",
              "--registry-mirror", "http://" + mirror,
              "--insecure-registry", mirror,
              "--default-address-pool", "base=10." + std::to_string(pool.second) + ".0.0/16,size=24"};
    d.in = StdioSpec::null();
    d.out = StdioSpec::file(log);
    d.err = StdioSpec::file(log);
    auto child = spawn(d);
    ::close(log);
    if (!child.ok()) return std::move(child).error().context("starting dockerd failed");
    dockerd_ = std::move(child).value();
  }
  for (int i = 0; !unix_answers_ping(socket_); ++i) {
    if (i > 600 || exited_within(dockerd_, 0ms)) {
      return Error("dockerd did not start: " + tail(root_ + "/dockerd.log"));
    }
    std::this_thread::sleep_for(50ms);
  }

  // Seed the registry, then forget the local copies so the tests' pulls are real.
  const std::string reg = "127.0.0.1:" + std::to_string(registryPort_) + "/library/";
  struct Image {
    std::string tar, ref, cmd;
    bool push;
  };
  // Docker looks up a short name such as busybox:stable under library/ on the mirror, so pushing
  // there lets tests pull by the short name. The quota helper is not pushed and stays as a local
  // image.
  const std::vector<Image> seeded = {
      {"busybox.tar", reg + "busybox:stable", R"(CMD ["sh"])", true},
      {"nginx.tar", reg + "nginx:alpine",
       kNginxCmd, true},
      {"quota-helper.tar", kQuotaHelperImage, R"(CMD ["sh"])", false},
  };
  for (const auto& image : seeded) {
    // An imported tar carries files but no start command, so --change supplies one.
    CV_TRY_STATUS(docker({"import", "--change", image.cmd, images + "/" + image.tar, image.ref}).context(
        "importing " + image.ref));
    if (image.push) {
      CV_TRY_STATUS(docker({"push", image.ref}).context("pushing " + image.ref));
      CV_TRY_STATUS(docker({"rmi", image.ref}));
    }
  }
  return ok_status();
}

// Works after a start that failed half way and also when called twice, because each part is
// guarded by its own pid, descriptor or path check and the last three are reset once released.
void EngineFixture::stop() {
  if (dockerd_.pid() > 0 && !dockerd_.exited()) {
    // Containers first, so the engine's shutdown has nothing to wait for.
    auto listed = docker_raw({"ps", "-aq"});
    if (listed.ok() && !listed->out.empty()) {
      std::vector<std::string> args = {"rm", "-f", "-v"};
      std::string ids = listed->out;
      size_t pos = 0;
      // Splits the output at line feeds: "a1\nb2\n" gives a1 and b2. Empty lines are skipped, and
      // a last line without a line feed still counts.
      while (pos < ids.size()) {
        size_t nl = ids.find('\n', pos);
        if (nl == std::string::npos) nl = ids.size();
        if (nl > pos) args.push_back(ids.substr(pos, nl - pos));
        pos = nl + 1;
      }
      (void)docker_raw(args);
    }
    dockerd_.kill(SIGTERM);
    // The engine gets 20 s to end by itself before it is killed. The wait that follows collects it
    // in both cases.
    if (!exited_within(dockerd_, 20s)) dockerd_.kill(SIGKILL);
    (void)dockerd_.wait_blocking();
  }
  // The registry stops after the engine, which may still use it as its mirror.
  if (registry_.pid() > 0 && !registry_.exited()) {
    registry_.kill(SIGTERM);
    if (!exited_within(registry_, 5s)) registry_.kill(SIGKILL);
    (void)registry_.wait_blocking();
  }
  if (poolLockFd_ >= 0) {
    ::close(poolLockFd_);
    poolLockFd_ = -1;
  }
  // Both processes are gone by now, and the owner lock is still held, so no other program's sweep
  // works on the same tree at the same time.
  if (!root_.empty()) {
    remove_tree(root_);
    root_.clear();
  }
  if (ownerLockFd_ >= 0) {
    ::close(ownerLockFd_);
    ownerLockFd_ = -1;
  }
}

Result<CommandOutput> EngineFixture::docker_raw(std::vector<std::string> args,
                                               const std::string& input) const {
  SpawnOptions o;
  o.argv = {kDockerCli};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Points the client at this engine and at a configuration directory of its own, so the user's
  // Docker settings and logins play no part. A non-zero exit is not an error at this level;
  // docker() makes it one.
  o.env = environment_with({"DOCKER_HOST=" + docker_host(), "DOCKER_CONFIG=" + root_ + "/cli"});
  return run_command(o, input, 300s);
}

Result<CommandOutput> EngineFixture::docker(std::vector<std::string> args,
                                            const std::string& input) const {
  std::string what = "docker";
  // The text is put together before args is moved away below.
  for (const auto& a : args) what += " " + a;
  auto out = docker_raw(std::move(args), input);
  if (!out.ok()) return std::move(out).error().context(what + " failed");
  if (out->status != 0) return Error(what + " failed (" + std::to_string(out->status) + "): " + out->err);
  return out;
}

Status EngineFixture::forget_pulled_images() const {
  auto out = docker_raw({"rmi", "-f", "busybox:stable", "nginx:alpine"});
  // The exit status is ignored on purpose of this check: only a failure to run the command is
  // returned, so an image that is already absent does not matter.
  if (!out.ok()) return std::move(out).error();
  return ok_status();
}

}  // namespace cv::test
