#include "auth/accounts.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "api_error.h"
#include "auth/password.h"
#include "auth/routes.h"
#include "common/crypto.h"
#include "common/limits.h"
#include "store/accounts.h"
#include "store/data_dir.h"

namespace cv {
namespace {

constexpr const char* kUsernameMessage =
    "Use 2\u201348 letters, numbers, dots, dashes or underscores for the username.";
constexpr const char* kInviteUsedMessage = "This invitation has expired or has already been used.";
constexpr const char* kNameTakenMessage = "That username is already taken.";

constexpr size_t kMaxLoginName = 48;
constexpr int kWindowAttempts = 30;

// Records one sign-in attempt in the window of the request's side (through the edge
// or direct); false when that window is full. The guard has already refused an edge
// header that does not carry the edge key, so its presence tells the side.
bool record_login_attempt(LoginAttempts& attempts, const http::Request& request) {
  int64_t now = unix_now();
  int64_t horizon = now - limits().login_window.count();
  std::lock_guard<std::mutex> lock(attempts.mu);
  std::vector<int64_t>& times =
      http::has_header(request, "x-corvantis-edge") ? attempts.edge : attempts.direct;
  std::erase_if(times, [&](int64_t t) { return t <= horizon; });
  if (times.size() >= static_cast<size_t>(kWindowAttempts)) return false;
  times.push_back(now);
  return true;
}

bool valid_username(const std::string& name) {
  if (name.size() < 2 || name.size() > kMaxLoginName) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

// Steps 3 to 5 of account creation: which kind applies, and whether the request may
// use it. No connection stays open while the password is hashed.
Task<Result<AccountKind>> check_account_request(const AppState& state,
                                                const http::Request& request,
                                                const std::string& token_hash,
                                                const std::string& token) {
  auto gate = co_await read_account_gate(state.fixed->data_dir, token_hash);
  if (!gate) co_return std::move(gate).error();
  if (!gate->owner_exists) {
    // The first owner is created only from this machine, never through the edge.
    if (http::has_header(request, "x-corvantis-edge")) co_return Error(err_forbidden());
    auto read_key = [&state] { return load_or_create_key_file(state.fixed->data_dir, "setup.key"); };
    Result<std::string> key = co_await run_blocking(std::move(read_key));
    if (!key) co_return std::move(key).error();
    if (!constant_time_equal(token, *key)) co_return Error(err_forbidden());
    co_return AccountKind::kSetup;
  }
  if (!gate->invite_valid) co_return Error(err_bad_request(kInviteUsedMessage));
  co_return AccountKind::kInvitation;
}

}  // namespace

Result<Credential> read_credential(const Json& body) {
  JsonObjectReader r = CV_TRY(JsonObjectReader::open(body, kCredentialBody.name));
  Credential c;
  c.username = CV_TRY(r.string("username"));
  c.password = CV_TRY(r.string("password"));
  c.token = CV_TRY(r.optional_string("token")).value_or("");
  return c;
}

Task<Result<std::string>> sign_in(const AppState& state, const http::Request& request,
                                  const Credential& c) {
  if (c.username.size() > kMaxLoginName || c.password.size() > kMaxPassword)
    co_return Error(err_unauthorized());
  if (!record_login_attempt(*state.locks.login_attempts, request)) co_return Error(err_rate_limited());
  TryPermits::Permit permit = state.locks.hash_permits->try_acquire();
  if (!permit) co_return Error(err_rate_limited());

  auto found = co_await find_credentials(state.fixed->data_dir, c.username);
  if (!found) co_return std::move(found).error();
  // A name without a user costs one verification too, against the decoy.
  std::string phc = found->has_value() ? (*found)->hash : state.fixed->decoy_hash;
  bool verified = false;
  std::optional<std::string> job_failure;
  try {
    // The job is a named local: GCC 12 destroys lambda temporaries of a co_await
    // full-expression twice.
    Task<bool> job = run_blocking(
        [phc, password = c.password] { return verify_password_blocking(phc, password); });
    verified = co_await std::move(job);
  } catch (const std::exception& e) {
    job_failure = e.what();
  }
  if (job_failure) co_return Error(err_bad_request(*job_failure));
  if (!verified || !found->has_value()) co_return Error(err_unauthorized());

  auto token = co_await open_session_if_unchanged(state.fixed->data_dir, (*found)->id, phc);
  if (!token) co_return std::move(token).error();
  if (!*token) co_return Error(err_unauthorized());
  co_return std::move(**token);
}

Task<Result<std::string>> create_account(const AppState& state, const http::Request& request,
                                         const Credential& c) {
  if (!valid_username(c.username)) co_return Error(err_bad_request(kUsernameMessage));
  if (c.password.size() < kMinPassword || c.password.size() > kMaxPassword)
    co_return Error(err_bad_request(kPasswordMessage));

  std::string token_hash = sha256_hex(c.token);
  auto kind = co_await check_account_request(state, request, token_hash, c.token);
  if (!kind) co_return std::move(kind).error();

  TryPermits::Permit permit = state.locks.hash_permits->try_acquire();
  if (!permit) co_return Error(err_rate_limited());
  // The pool needs a default-constructible result, hence the optional.
  std::optional<Result<std::string>> phc;
  std::optional<std::string> job_failure;
  try {
    Task<std::optional<Result<std::string>>> job = run_blocking([password = c.password] {
      return std::optional<Result<std::string>>(hash_password(password));
    });
    phc = co_await std::move(job);
  } catch (const std::exception& e) {
    job_failure = e.what();
  }
  if (job_failure) co_return Error(err_bad_request(*job_failure));
  if (!*phc) co_return phc->error();

  auto stored = co_await store_account(state.fixed->data_dir, *kind, token_hash, c.username, **phc);
  if (!stored) co_return std::move(stored).error();
  switch (stored->outcome) {
    case AccountOutcome::kSetupTaken:
    case AccountOutcome::kInviteSpent:
      co_return Error(err_forbidden());
    case AccountOutcome::kNameTaken:
      co_return Error(err_bad_request(kNameTakenMessage));
    case AccountOutcome::kCreated:
      break;
  }
  if (*kind == AccountKind::kSetup) {
    // The link has served its purpose; a leftover file only matters while unclaimed.
    auto remove_key = [path = state.fixed->data_dir + "/setup.key"] { (void)std::remove(path.c_str()); };
    co_await run_blocking(std::move(remove_key));
  }
  co_return std::move(stored->token);
}

}  // namespace cv
