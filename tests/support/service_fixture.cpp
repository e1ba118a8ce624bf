/*
 * Starts the real executable with posix_spawn, talks to it over loopback sockets and writes rows
 * straight into its store. A one-shot run collects both output pipes until the process ends. A
 * long-lived service is launched, probed until it proves its identity, and then owned by a Service
 * object that reaps the process exactly once. Requests are built as text and go through one raw
 * exchange, which parses a single response and reports failures in the result instead of throwing.
 * The seeding helpers each open the database by themselves, so they share no connection, and they
 * report problems as test failures.
 */
#include "support/service_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "serve.h"
#include "store/database.h"
#include "store/settings.h"
#include "store/data_dir.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace cv::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // a plain char above 0x7f can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Merges through a map, so a name occurs once in the result and a later change wins over an
// earlier one. The split is at the first '=', so "A=b=c" sets A to "b=c", while "A=" sets A to an
// empty value and a bare "A" removes it.
std::vector<std::string> make_env(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& c : changes) {
    auto eq = c.find('=');
    if (eq == std::string::npos) vars.erase(c);
    else vars[c.substr(0, eq)] = c.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The pointers borrow the strings' own buffers, so `v` must outlive the result and stay unchanged
// until the spawn call has returned. The closing nullptr is the end mark that argv and envp need.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Folds both kinds of ending into one number as a shell does: exit(3) gives 3, and death by
// SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Returns a connected blocking socket that the caller must close, or -1. Close-on-exec keeps it
// out of processes spawned by other code while it is open.
int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvantis-test-XXXXXX";
  // mkdtemp replaces the six X's in place, so it needs a writable, NUL-terminated copy; the final
  // path is read back from that buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make directories unreadable or read-only on purpose; give them back first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is changed before the iterator advances, because advancing is what opens the
    // directory to descend into it. Symlinks are left out since chmod follows them and would alter
    // a directory outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose during bind; getsockname then reads the choice back into
  // `addr`. The socket is closed before returning, so the number is not reserved, which is why
  // Service::start can try again.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Only the wanted name is lower-cased here; the match relies on raw_http having stored the
// received names in lower case.
std::string HttpResult::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return {};
}

// Tells a missing header from one present with an empty value, which header() returns alike.
bool HttpResult::has_header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (k == want) return true;
  return false;
}

HttpResult raw_http(uint16_t port, std::string_view bytes, bool head_request) {
  HttpResult result;
  int fd = connect_loopback(port);
  if (fd < 0) {
    result.error = std::string("connect: ") + std::strerror(errno);
    return result;
  }
  // One deadline bounds the whole wait for the response; it is not renewed when more bytes arrive,
  // so a server that trickles its reply still runs into it.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string_view left = bytes;
  while (!left.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the whole test process.
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the server may answer and close before reading everything
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  boost::beast::http::response_parser<boost::beast::http::string_body> parser;
  // Beast limits body sizes by default, so without this a large reply would end in a parse error.
  parser.body_limit(boost::none);
  // A HEAD reply may announce a Content-Length with no body following; skipping the body keeps the
  // parser from waiting for those bytes.
  parser.skip(head_request);
  std::string pending;
  boost::system::error_code ec;
  bool done = false;
  while (!done) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      result.error = "timed out";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(remaining.count()));
    if (r < 0 && errno == EINTR) continue;
    // When poll times out the loop returns to its top, where the spent deadline sets the "timed
    // out" error.
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) result.error = std::string("recv: ") + std::strerror(errno);
      // A response with neither a length nor chunked encoding is ended by the close itself, so end
      // of input can complete it. If 10 bytes were announced and 4 came, the parser reports an
      // error instead and the result is marked incomplete.
      parser.put_eof(ec);
      if (!ec && parser.is_done()) done = true;
      else if (result.error.empty()) result.error = "closed before a complete response";
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    while (!pending.empty() && !parser.is_done()) {
      size_t used = parser.put(boost::asio::buffer(pending), ec);
      // The parser cannot go on with the bytes so far, for example in the middle of the headers.
      // That is no failure: they stay in `pending` and are parsed again together with the next
      // read.
      if (ec == boost::beast::http::error::need_more) { ec = {}; break; }
      if (ec) break;
      pending.erase(0, used);
      // Without this, a call that consumes nothing and reports no error would repeat forever on
      // the same bytes.
      if (used == 0) break;
    }
    if (ec) {
      result.error = "parse: " + ec.message();
      break;
    }
    if (parser.is_done()) done = true;
  }
  ::close(fd);
  // Nothing is copied from an unfinished response, so status stays 0 and `error` tells why.
  if (!done) return result;
  auto& res = parser.get();
  result.status = static_cast<int>(res.result_int());
  result.reason = std::string(res.reason());
  for (const auto& f : res) result.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
  result.body = res.body();
  return result;
}

HttpResult http_request(uint16_t port, std::string_view method, std::string_view target,
                        std::string_view body, const Headers& headers) {
  // Compares against `name` as given, so callers must pass it in lower case; the headers' own
  // names may be in any case.
  auto named = [&](std::string_view name) {
    for (const auto& [k, v] : headers)
      if (lower(k) == name) return true;
    return false;
  };
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!named("host")) req += "host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!named("connection")) req += "connection: close\r\n";
  if (method == "POST" && !named("content-type")) req += "content-type: application/json\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST with an empty body still announces length 0, while a GET without a body announces none.
  // A content-length given by the caller is sent as it is, even when it differs from the body's
  // size, so a test can send a mismatched request.
  if (!named("content-length") && (!body.empty() || method == "POST"))
    req += "content-length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  return raw_http(port, req, method == "HEAD");
}

RunResult run_corvantis(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        std::chrono::milliseconds limit) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec covers the original pipe ends; the copies that dup2 makes in the child do not
  // carry the flag and stay open as its streams 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  std::vector<std::string> argv_s = {CORVANTIS_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = make_env(env);
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // File actions run in the order they were added, so this has to follow the dup2 calls, which
  // still need the pipe ends.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns its error number rather than setting errno. The status keeps its initial
  // -1, and the reason goes into `err`. The write ends are closed by now in either case, since a
  // copy held here would keep the reads from ever seeing end of file.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.err = std::string("spawn: ") + std::strerror(rc);
    return result;
  }
  const auto deadline = Clock::now() + limit;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  bool killed = false;
  // Both pipes are drained together: reading one to its end first could leave the child blocked on
  // the other once that pipe is full.
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    int n = 0;
    // Maps poll slots back to streams. Once stdout has closed, stderr sits in slot 0 and idx[0] is
    // 1.
    int idx[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) { idx[n] = i; p[n++] = {fds[i], POLLIN, 0}; }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // `remaining` is used only while positive, since running out sets `killed` just above. After
    // the kill, output already in the pipes is still collected, and one second of silence ends the
    // loop in case a descendant of the child holds a pipe open.
    int r = ::poll(p, static_cast<nfds_t>(n), killed ? 1000 : static_cast<int>(remaining.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && killed) break;
    for (int k = 0; k < n; ++k) {
      // A hang-up can come without readable data, and it takes a read returning 0 to close that
      // stream and let the loop end.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = idx[k];
      char buf[4096];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) sinks[i]->append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR) { ::close(fds[i]); fds[i] = -1; }
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
  result.status = decode_status(wstatus);
  return result;
}

std::unique_ptr<Service> Service::start(Options options) {
  // A port the fixture picked may be taken by another test's socket before the
  // service binds it; the service then says so and a fresh port is tried.
  for (int attempt = 0;; ++attempt) {
    bool port_taken = false;
    // With a port chosen here, attempts 0 to 3 may report a taken port and the fifth must report
    // it as a failure. With a port set by the caller the first attempt is final. When `port_taken`
    // is false the result is returned, be it a service or nullptr.
    auto svc = launch(options, options.port == 0 && attempt < 4, port_taken);
    if (!port_taken) return svc;
  }
}

std::unique_ptr<Service> Service::launch(const Options& options, bool retry_taken_port,
                                         bool& port_taken) {
  std::unique_ptr<Service> svc(new Service());
  // Each launch gets its own scratch directory, so a retry starts with an empty log and, unless
  // the caller named a data directory, with fresh data.
  svc->scratch_ = std::make_unique<TempDir>();
  svc->data_dir_ = options.data_dir.empty() ? svc->scratch_->file("data") : options.data_dir;
  svc->port_ = options.port ? options.port : free_port();
  svc->stderr_path_ = svc->scratch_->file("stderr.log");

  std::vector<std::string> argv_s = {CORVANTIS_BIN, "serve", "--data-dir", svc->data_dir_,
                                     "--port", std::to_string(svc->port_)};
  argv_s.insert(argv_s.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<std::string> env_s = make_env(options.env);
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // A file, unlike a pipe, needs no reader to keep the service from blocking, and stderr_text()
  // can read it at any moment, even after the exit.
  posix_spawn_file_actions_addopen(&fa, 2, svc->stderr_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The service starts with nothing but its three standard streams, whatever the
  // test runner left open, so what it holds is its own.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  int rc = ::posix_spawn(&svc->pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << CORVANTIS_BIN << ": " << std::strerror(rc);
    return nullptr;
  }
  // Ready once the service that answers proves it is this one, with the instance
  // key of this data directory, exactly as the launcher checks it: whatever else
  // may answer on the port is never taken for it.
  const std::string nonce(64, 'a');
  const std::string probe = "/instance/" + nonce;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    // The exit is checked before each probe so that an early death is reported at once with its
    // output, not after the full wait. A false result here means exit_status_ has been set, which
    // the message below relies on.
    if (!svc->running()) {
      std::string err = svc->stderr_text();
      if (retry_taken_port && err.find(kPortInUseMessage) != std::string::npos) {
        port_taken = true;
        return nullptr;
      }
      ADD_FAILURE() << "corvantis serve exited with status " << *svc->exit_status_ << ":\n" << err;
      return nullptr;
    }
    // A bare connect shows cheaply whether anything listens yet; only then is the full request
    // sent.
    int fd = connect_loopback(svc->port_);
    if (fd >= 0) {
      ::close(fd);
      HttpResult r = svc->request("GET", probe);
      // Read anew in each round because the key file may not exist at first; an unreadable or
      // empty key counts as not ready.
      std::string key = read_file(svc->data_dir_ + "/instance.key");
      if (r.status == 200 && !key.empty() && r.body == hmac_sha256_hex(key, nonce)) return svc;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "corvantis serve did not answer as itself within 10 s:\n" << svc->stderr_text();
  return nullptr;
}

Service::~Service() {
  // Runs before the members are destroyed, so the process is gone when scratch_ removes its
  // directory. The pid check matters because kill(-1, sig) would signal every process this user
  // may signal.
  if (pid_ > 0 && !exit_status_) stop(SIGKILL);
}

std::string Service::stderr_text() const { return read_file(stderr_path_); }

// Polls without blocking: waitpid gives 0 while the process lives. The call that sees the exit
// also reaps it, so the status is stored for later calls.
bool Service::running() {
  if (exit_status_) return false;
  int wstatus = 0;
  pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
  if (r == pid_) {
    exit_status_ = decode_status(wstatus);
    return false;
  }
  return true;
}

int Service::stop(int sig) {
  // After reaping, the pid may belong to another process, so a known status is returned without
  // sending a signal. This also makes repeated calls harmless: each gives the first result.
  if (exit_status_) return *exit_status_;
  ::kill(pid_, sig);
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {}
  exit_status_ = decode_status(wstatus);
  return *exit_status_;
}

// EXPECT_ with an explicit return is used because ASSERT_ works only in functions returning void.
// The id is made first and comes back even when the insert failed; the recorded test failure is
// what tells.
std::string insert_user(const std::string& data_dir, const std::string& name, bool owner) {
  std::string id = uuid_v4();
  auto db = open_database(data_dir);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
  if (!db.ok()) return id;
  auto st = db->prepare("INSERT INTO users VALUES(?,?,?,?)");
  EXPECT_TRUE(st.ok());
  if (!st.ok()) return id;
  st->bind(1, id).bind(2, name).bind(3, std::string("$argon2id$v=19$m=19456,t=2,p=1$placeholder"))
      .bind(4, std::string(owner ? "owner" : "member"));
  auto ran = st->run();
  EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message());
  return id;
}

// The project's id ties the two rows together. Apart from id and user the project's values are
// fixed, so repeated calls give projects that are all named 'p'.
std::string insert_project_with_port(const std::string& data_dir, const std::string& user_id,
                                     uint16_t port) {
  std::string id = uuid_v4();
  auto db = open_database(data_dir);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
  if (!db.ok()) return id;
  auto project = db->prepare(
      "INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status) "
      "VALUES(?,?,'p','static-site',x'00','/srv',256,1,'running')");
  EXPECT_TRUE(project.ok());
  if (!project.ok()) return id;
  project->bind(1, id).bind(2, user_id);
  EXPECT_TRUE(project->run().ok());
  auto row = db->prepare("INSERT INTO ports VALUES(?,?,80,'tcp',1)");
  EXPECT_TRUE(row.ok());
  if (!row.ok()) return id;
  row->bind(1, int64_t{port}).bind(2, id);
  EXPECT_TRUE(row->run().ok());
  return id;
}

std::string insert_session(const std::string& data_dir, const std::string& user_id,
                           int64_t ttl_seconds) {
  std::string token = random_hex_token();
  auto db = open_database(data_dir);
  EXPECT_TRUE(db.ok());
  if (!db.ok()) return token;
  auto st = db->prepare("INSERT INTO sessions VALUES(?,?,?)");
  EXPECT_TRUE(st.ok());
  if (!st.ok()) return token;
  // Only the hash of the token is stored, so the returned value is the sole usable copy. A ttl of
  // -60 stores an expiry one minute in the past.
  st->bind(1, sha256_hex(token)).bind(2, user_id).bind(3, unix_now() + ttl_seconds);
  auto ran = st->run();
  EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message());
  return token;
}

void insert_proxy_rule_row(const std::string& data_dir, int64_t slot, const std::string& project,
                           int64_t target, const std::string& protocol) {
  auto db = open_database(data_dir);
  ASSERT_TRUE(db.ok());
  auto st = db->prepare("INSERT INTO proxy_rules VALUES(?,?,?,?)");
  ASSERT_TRUE(st.ok());
  st->bind(1, slot);
  // For an empty project the second parameter is left unbound instead of being bound to an empty
  // string.
  if (!project.empty()) st->bind(2, project);
  st->bind(3, target).bind(4, protocol);
  EXPECT_TRUE(st->run().ok());
}

void set_setting(const std::string& data_dir, const std::string& key, const std::string& value) {
  auto db = open_database(data_dir);
  // ASSERT_ returns from this helper only; the calling test goes on with the failure recorded.
  ASSERT_TRUE(db.ok());
  auto st = put_setting(*db, key, value);
  ASSERT_TRUE(st.ok()) << st.error().message();
}

int file_mode(const std::string& path) {
  struct stat st;
  // lstat reports on a symlink itself, not its target. The mask drops the file type and keeps the
  // permission, setuid, setgid and sticky bits, so 0100600 becomes 0600.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // A file that did not open contributes no characters, so a missing file and an empty one both
  // give "".
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace cv::test
