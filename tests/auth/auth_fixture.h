// In-process harness for the account handlers: a temporary data directory with the
// store schema applied, a real runtime, and helpers that call a handler's route the
// way the frame does (its own AppState clone, the request, the parsed body, the
// route's access check).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/password.h"
#include "auth/routes.h"
#include "auth/sessions.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/runtime.h"
#include "dashboard_routes.h"
#include "frame/router.h"
#include "store/accounts.h"
#include "store/data_dir.h"
#include "store/database.h"
#include "support/await_task.h"

namespace cv::test {

// A known password and its hash, made once per test program (each hash costs
// about as much as a sign-in).
inline const std::string kKnownPassword = "correct horse battery";
inline const std::string& known_hash() {
  static const std::string phc = *hash_password(kKnownPassword);
  return phc;
}

struct Reply {
  unsigned status = 0;
  std::string body;
  Json json;  // the parsed body (null when it is not JSON)
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class AuthHarness {
 public:
  explicit AuthHarness(int workers = 2, int blocking = 4) : runtime_(workers, blocking) {
    char tmpl[] = "/tmp/corvantis-auth-XXXXXX";
    dir_ = mkdtemp(tmpl);
    state.setup().data_dir = dir_;
    state.setup().decoy_hash = known_hash();
    state.locks.hash_permits = std::make_shared<TryPermits>(2);
    state.locks.login_attempts = std::make_shared<LoginAttempts>();
    Status schema = init_database(dir_);
    EXPECT_TRUE(schema.ok()) << (schema.ok() ? "" : schema.error().message());
  }
  ~AuthHarness() {
    runtime_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Runtime& runtime() { return runtime_; }

  // Awaits one coroutine of the service (authenticate, require_owner, ...) on the
  // harness's workers.
  template <class T>
  T await(Task<T> task) {
    return await_task(runtime_, std::move(task));
  }
  const std::string& dir() const { return dir_; }

  static http::Request request(http::bhttp::verb method, std::string target,
                               const Headers& headers = {}) {
    http::Request req{method, target, 11};
    req.set(http::bhttp::field::host, "127.0.0.1:18741");
    for (const auto& [name, value] : headers) req.set(name, value);
    return req;
  }

  // Starts `handler` on the runtime; the future yields its reply.
  std::future<Reply> start(RouteHandler handler, http::Request req, Json body = nullptr) {
    auto request = std::make_shared<http::Request>(std::move(req));
    return asio::co_spawn(
        runtime_.executor(),
        [this, handler = std::move(handler), request, body = std::move(body)]() -> Task<Reply> {
          RequestContext ctx{state, *request, {}, body};
          std::optional<http::Response> res = co_await serve_route(route_of(handler), ctx);
          Reply reply;
          if (res) {
            reply.status = res->result_int();
            reply.body = res->body();
            auto parsed = parse_json_strict(reply.body);
            if (parsed) reply.json = *parsed;
          }
          co_return reply;
        },
        asio::use_future);
  }

  Reply call(RouteHandler handler, http::Request req, Json body = nullptr) {
    return start(std::move(handler), std::move(req), std::move(body)).get();
  }

  Reply post(RouteHandler handler, Json body, const Headers& headers = {}) {
    return call(std::move(handler), request(http::bhttp::verb::post, "/", headers),
                std::move(body));
  }
  Reply get(RouteHandler handler, const Headers& headers = {}) {
    return call(std::move(handler), request(http::bhttp::verb::get, "/", headers));
  }

  // Inserts a user row directly; its id.
  std::string add_user(const std::string& name, const std::string& role,
                       const std::string& phc = known_hash()) {
    std::string id = uuid_v4();
    Db db = *open_database(dir_);
    Statement st = *db.prepare("INSERT INTO users VALUES(?,?,?,?)");
    st.bind(1, id).bind(2, name).bind(3, phc).bind(4, role);
    EXPECT_TRUE(st.run().ok());
    return id;
  }

  // A session token for `user_id`, as a sign-in would create it.
  std::string session_for(const std::string& user_id) {
    Db db = *open_database(dir_);
    return *create_session(db, user_id);
  }

  int64_t count(const std::string& sql) {
    Db db = *open_database(dir_);
    Statement st = *db.prepare(sql);
    EXPECT_TRUE(*st.step());
    return st.integer(0);
  }

  void exec(const std::string& sql) {
    Db db = *open_database(dir_);
    Status s = db.exec(sql);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
  }

  std::string write_setup_key() { return *load_or_create_key_file(dir_, "setup.key"); }
  bool file_exists(const std::string& name) const {
    return std::filesystem::exists(dir_ + "/" + name);
  }

  AppState state;

 private:
  Runtime runtime_;
  std::string dir_;
};

inline Json credential(const std::string& username, const std::string& password,
                       const std::string& token = "") {
  Json body = Json::object();
  body["username"] = username;
  body["password"] = password;
  if (!token.empty()) body["token"] = token;
  return body;
}

inline Headers bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

}  // namespace cv::test
