// Test fixture: the real built `corvantis` executable, run as a separate process.
//
//   cv::test::TempDir dir;                              // removed at destruction
//   auto svc = cv::test::Service::start();              // serve on a fresh dir and port
//   ASSERT_TRUE(svc);                                   // start failures are reported
//   auto r = svc->request("GET", "/api/overview");      // Host and Connection added
//   EXPECT_EQ(r.status, 200);
//   auto raw = svc->raw("GET / HTTP/1.1\r\n\r\n");      // exact bytes, nothing added
//   auto cli = cv::test::run_corvantis({"--version"});  // status, stdout, stderr
//
// Store seeding (users, sessions, settings) goes through the store API directly, so
// tests do not depend on the accounts handlers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A fresh private directory under $TMPDIR (or /tmp), removed with its content when
// the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free when asked (the kernel's choice).
uint16_t free_port();

// One HTTP response as received. status is 0 when no complete response arrived
// before the peer closed or the 10 s limit passed (`error` says which).
struct HttpResult {
  int status = 0;
  std::string reason;
  Headers headers;  // names lower-cased, in the order received
  std::string body;
  std::string error;  // transport or parse failure, "" on success
  // The first value of header `name` (any case), "" when missing.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// Sends `bytes` exactly as given to 127.0.0.1:port and reads one response. Set
// `head_request` when the bytes are a HEAD request (its reply has no body).
HttpResult raw_http(uint16_t port, std::string_view bytes, bool head_request = false);

// A request on a new connection: request line, then "host: 127.0.0.1:PORT",
// "connection: close", for a POST "content-type: application/json" (each only when
// `headers` does not name it), then `headers` in order, content-length, the body.
HttpResult http_request(uint16_t port, std::string_view method, std::string_view target,
                        std::string_view body = {}, const Headers& headers = {});

// Output of a finished corvantis run.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal; -1 when it could not be started
  std::string out;
  std::string err;
};

// Runs the built corvantis with `args` (the program name is added) and waits for it.
// The environment is this process's, changed by `env`: "NAME=value" sets a variable,
// a bare "NAME" removes it. A run still going after `limit` is killed.
RunResult run_corvantis(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

// A running `corvantis serve`.
class Service {
 public:
  struct Options {
    std::string data_dir;  // "" : a fresh directory "data" (not yet created) in a TempDir
    uint16_t port = 0;     // 0 : free_port()
    std::vector<std::string> env;  // as for run_corvantis
    std::vector<std::string> extra_args;  // appended after serve --data-dir D --port P
  };

  // Starts the service and waits (up to 10 s) until it answers GET /instance/...
  // with the proof of this data directory's instance key. On failure it records a
  // test failure with the service's standard error and returns nullptr. A port it
  // picked itself (port 0) that is taken before the service binds it is replaced.
  static std::unique_ptr<Service> start(Options options);
  static std::unique_ptr<Service> start() { return start(Options{}); }
  ~Service();  // SIGKILL if still running

  uint16_t port() const { return port_; }
  const std::string& data_dir() const { return data_dir_; }
  pid_t pid() const { return pid_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  HttpResult raw(std::string_view bytes, bool head_request = false) const {
    return raw_http(port_, bytes, head_request);
  }
  HttpResult request(std::string_view method, std::string_view target, std::string_view body = {},
                     const Headers& headers = {}) const {
    return http_request(port_, method, target, body, headers);
  }

  // Everything the service wrote to its standard error so far.
  std::string stderr_text() const;
  // True while the process has not exited.
  bool running();
  // Sends `sig` (SIGTERM by default; SIGKILL for kill()) and waits for the exit;
  // returns the exit status as run_corvantis reports it.
  int stop(int sig = 15);
  int kill() { return stop(9); }

 private:
  Service() = default;
  // One start; sets `port_taken` (recording no failure) when the service exits
  // because its port is in use and `retry_taken_port` allows another try.
  static std::unique_ptr<Service> launch(const Options& options, bool retry_taken_port,
                                         bool& port_taken);
  std::unique_ptr<TempDir> scratch_;  // stderr log, and the default data dir
  std::string data_dir_;
  std::string stderr_path_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// Store seeding on an initialised store (start a Service first, or call
// cv::init_database). Each returns what a test needs to refer to the row.
// A user row with a placeholder password hash; returns its id.
std::string insert_user(const std::string& data_dir, const std::string& name, bool owner);
// A session of `user_id` expiring `ttl_seconds` from now (negative: already expired);
// returns the bearer token ("Bearer " + the result is the authorization header).
std::string insert_session(const std::string& data_dir, const std::string& user_id,
                           int64_t ttl_seconds = 3600);
// A running project row of `user_id` with one TCP port row (host port `port`,
// internal port 80, HTTP); returns the project id.
std::string insert_project_with_port(const std::string& data_dir, const std::string& user_id,
                                     uint16_t port);
// A proxy_rules row as stored, unchecked (`project` "" for a local service).
void insert_proxy_rule_row(const std::string& data_dir, int64_t slot, const std::string& project,
                           int64_t target, const std::string& protocol = "tcp");
// Sets a setting (upsert).
void set_setting(const std::string& data_dir, const std::string& key, const std::string& value);

// The mode bits (for example 0600) of a path, or -1 when it cannot be read.
int file_mode(const std::string& path);
// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string& path);

}  // namespace cv::test
