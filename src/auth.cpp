/*
 * Turns passwords, a setup key or invitations into bearer sessions kept in the database, and
 * answers the requests that use them. Login and account creation share one shape: checks first,
 * then a hashing permit, Argon2id work through run_blocking, and a transaction that re-tests what
 * may have changed while hashing ran. Both end in create_session, whose token authenticate later
 * finds again by its SHA-256 hash. Helpers open their own connection for each step, so a handler
 * holds none across a co_await; concurrent requests share the attempt windows and the hashing
 * permits.
 */
#include "auth.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <exception>
#include <optional>
#include <utility>

#include "common/crypto.h"
#include "common/json.h"
#include "common/limits.h"
#include "store/data_dir.h"

namespace cv {

namespace {

// The limits in these texts are typed by hand: 2 and 48 match valid_username, 12 and 256 match
// kMinPassword and kMaxPassword. Changing a limit means changing its message as well.
constexpr const char* kUsernameMessage =
    "Use 2\u201348 letters, numbers, dots, dashes or underscores for the username.";
constexpr const char* kPasswordMessage = "Use a password between 12 and 256 bytes.";
constexpr const char* kInviteUsedMessage = "This invitation has expired or has already been used.";
constexpr const char* kNameTakenMessage = "That username is already taken.";
constexpr const char* kHashFailedMessage = "Password hashing failed";

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr size_t kBearerHeaderLength = 71;  // the prefix and a 64-character token
constexpr size_t kMaxLoginName = 48;
constexpr size_t kMinPassword = 12;
constexpr size_t kMaxPassword = 256;
// Counts for each side separately, so edge and direct requests can each record 30 attempts within
// one login window.
constexpr int kWindowAttempts = 30;

// Column order matters, because authenticate reads id, name and role as columns 0 to 2. The join
// makes a session without a matching user row find nothing, and a session that expires exactly now
// no longer counts.
constexpr const char* kSessionLookupSql =
    "SELECT u.id,u.name,u.role FROM users u JOIN sessions s ON s.user=u.id "
    "WHERE s.hash=? AND s.expires>unixepoch()";

// Argon2id cost: 19,456 KiB of memory and two passes, one lane (libsodium's only).
constexpr unsigned long long kHashOps = 2;
// libsodium takes this limit in bytes: 19456 * 1024 = 19922944.
constexpr size_t kHashMemory = 19456u * 1024u;

struct Credential {
  std::string username;
  std::string password;
  std::string token;
};

// Returns at the first field that fails to read. A body without a token still succeeds, with token
// set to "", which lets login and account creation share one body type.
Result<Credential> read_credential(const Json& body) {
  JsonObjectReader r = CV_TRY(JsonObjectReader::open(body, kCredentialBody.name));
  Credential c;
  c.username = CV_TRY(r.string("username"));
  c.password = CV_TRY(r.string("password"));
  c.token = CV_TRY(r.optional_string("token")).value_or("");
  return c;
}

// Runs the handlers' own reader and drops the value, so the check behind kCredentialBody and the
// later read in a handler apply the same rules.
Status check_credential(const Json& body) {
  auto c = read_credential(body);
  if (!c) return std::move(c).error();
  return {};
}

http::Response token_reply(const char* key, const std::string& token) {
  JsonMap body = {{key, token}};
  return http::json_response(200, to_compact(body));
}

// The header's 64-character token when it is exactly "Bearer " and 64 visible bytes.
std::optional<std::string> bearer_token(const http::Request& request) {
  std::string value = http::header_value(request, "authorization");
  if (value.empty() || !http::is_visible_ascii(value) || value.size() != kBearerHeaderLength ||
      !value.starts_with(kBearerPrefix))
    return std::nullopt;
  // The length test above guarantees what is left: 71 - 7 = 64 characters.
  return value.substr(kBearerPrefix.size());
}

// Records one sign-in attempt in the window of the request's side (through the edge
// or direct); false when that window is full. The guard has already refused an edge
// header that does not carry the edge key, so its presence tells the side.
bool record_login_attempt(LoginAttempts& attempts, const http::Request& request) {
  int64_t now = unix_now();
  // An attempt exactly one window old no longer counts: with a window of W seconds, one made at
  // now - W is dropped and one at now - W + 1 stays.
  int64_t horizon = now - limits().login_window.count();
  // Pruning, counting and appending must share one lock. Otherwise two requests could both see 29
  // entries and both be let in, leaving 31.
  std::lock_guard<std::mutex> lock(attempts.mu);
  std::vector<int64_t>& times =
      http::has_header(request, "x-corvantis-edge") ? attempts.edge : attempts.direct;
  std::erase_if(times, [&](int64_t t) { return t <= horizon; });
  // A refused attempt is not recorded, so retrying against a full window does not prolong it.
  // Successful sign-ins use up the window too, since the entry is made before the password is
  // checked.
  if (times.size() >= static_cast<size_t>(kWindowAttempts)) return false;
  times.push_back(now);
  return true;
}

struct StoredCredentials {
  std::string id;
  std::string hash;
};

// Keeps three results apart: an error for a store failure, an empty optional for an unknown name,
// and the row itself. post_login relies on the second to carry on with the decoy hash.
Result<std::optional<StoredCredentials>> find_user_credentials(Db& db, const std::string& name) {
  Statement st = CV_TRY(db.prepare("SELECT id,hash FROM users WHERE name=?"));
  st.bind(1, name);
  if (!CV_TRY(st.step())) return std::optional<StoredCredentials>{};
  return std::optional<StoredCredentials>(StoredCredentials{st.text(0), st.text(1)});
}

// Binds args to the placeholders in order, starting at 1. The SQL must be a SELECT EXISTS: that
// yields exactly one row, so only a failure of step matters here and its bool is dropped.
Result<bool> query_exists(Db& db, const char* sql, std::initializer_list<std::string_view> args) {
  Statement st = CV_TRY(db.prepare(sql));
  int i = 1;
  for (std::string_view a : args) st.bind(i++, a);
  CV_TRY(st.step());
  return st.integer(0) != 0;
}

Result<bool> any_user_exists(Db& db) {
  return query_exists(db, "SELECT EXISTS(SELECT 1 FROM users)", {});
}

Result<bool> invite_is_valid(Db& db, const std::string& hash) {
  return query_exists(db, "SELECT EXISTS(SELECT 1 FROM invites WHERE hash=? AND expires>unixepoch())",
                      {hash});
}

Result<bool> user_hash_unchanged(Db& db, const std::string& id, const std::string& hash) {
  return query_exists(db, "SELECT EXISTS(SELECT 1 FROM users WHERE id=? AND hash=?)", {id, hash});
}

// Returns the number of rows inserted. OR IGNORE turns a uniqueness conflict into 0 instead of an
// error, and store_new_account depends on that to answer with a message. The values must follow
// the column order of the table.
Result<int64_t> insert_user(Db& db, const std::string& id, const std::string& name,
                            const std::string& hash, const char* role) {
  Statement st = CV_TRY(db.prepare("INSERT OR IGNORE INTO users VALUES(?,?,?,?)"));
  st.bind(1, id).bind(2, name).bind(3, hash).bind(4, std::string_view(role));
  CV_TRY_STATUS(st.run());
  return db.changes();
}

Result<std::optional<StoredCredentials>> lookup_login(const std::string& data_dir,
                                                      const std::string& name) {
  Db db = CV_TRY(open_database(data_dir));
  return find_user_credentials(db, name);
}

// Opens the session only if the verified hash is still the user's: a password reset
// between verification and here must not let the old password in.
Result<std::string> open_verified_session(const std::string& data_dir, const std::string& id,
                                          const std::string& verified_hash) {
  Db db = CV_TRY(open_database(data_dir));
  // The comparison and the session insert share this transaction, so the hash just compared is
  // still the stored one when the session is committed. Each failure returns before commit.
  Transaction tx = CV_TRY(Transaction::begin(db));
  if (!CV_TRY(user_hash_unchanged(db, id, verified_hash))) return Error(err_unauthorized());
  std::string token = CV_TRY(create_session(db, id));
  CV_TRY_STATUS(tx.commit());
  return token;
}

// Only ASCII passes, so the byte count equals the character count: "a" is too short, "a." is
// accepted, and a letter such as "é" fails on its first byte.
bool valid_username(const std::string& name) {
  if (name.size() < 2 || name.size() > kMaxLoginName) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

// Decides how the token is checked and which role the account gets: kSetup creates an "owner",
// kInvitation a "member".
enum class AccountMode { kSetup, kInvitation };

// Steps 3 to 5 of account creation: which mode applies, and whether the request may
// use it. The connection is closed before any hashing starts.
Result<AccountMode> check_account_request(const AppState& state, const http::Request& request,
                                          const std::string& token_hash,
                                          const std::string& token) {
  // Whether an owner exists decides what the token means: the raw setup key before, an invitation
  // looked up by hash afterwards. The answer is provisional, because hashing still follows;
  // store_new_account tests again before it writes.
  bool owner = CV_TRY(owner_exists(state.fixed->data_dir));
  Db db = CV_TRY(open_database(state.fixed->data_dir));
  if (!owner) {
    // The first owner is created only from this machine, never through the edge.
    if (http::has_header(request, "x-corvantis-edge")) return Error(err_forbidden());
    std::string key = CV_TRY(load_or_create_key_file(state.fixed->data_dir, "setup.key"));
    if (!constant_time_equal(token, key)) return Error(err_forbidden());
    return AccountMode::kSetup;
  }
  if (!CV_TRY(invite_is_valid(db, token_hash))) return Error(err_bad_request(kInviteUsedMessage));
  return AccountMode::kInvitation;
}

// Steps 8 to 10: the re-checks and the insert in one write transaction.
Result<std::string> store_new_account(const std::string& data_dir, AccountMode mode,
                                      const std::string& token_hash, const std::string& username,
                                      const std::string& phc) {
  Db db = CV_TRY(open_database(data_dir));
  Transaction tx = CV_TRY(Transaction::begin(db));
  if (mode == AccountMode::kSetup) {
    // Two setup requests can both pass the earlier check. The one that gets here second finds a
    // user and is refused; a user of any role is enough.
    if (CV_TRY(any_user_exists(db))) return Error(err_forbidden());
  } else {
    // The delete both checks and claims the invitation. Of two requests with the same one, a
    // single request sees changes() == 1; the count is 0 when it was used or expired during
    // hashing.
    Statement st = CV_TRY(db.prepare("DELETE FROM invites WHERE hash=? AND expires>unixepoch()"));
    st.bind(1, token_hash);
    CV_TRY_STATUS(st.run());
    if (db.changes() != 1) return Error(err_forbidden());
  }
  std::string id = uuid_v4();
  const char* role = mode == AccountMode::kSetup ? "owner" : "member";
  // Returning here skips the commit, so the invitation deleted above is not spent on a name that
  // turns out to be taken.
  if (CV_TRY(insert_user(db, id, username, phc, role)) == 0)
    return Error(err_bad_request(kNameTakenMessage));
  // Runs on the same connection inside tx, so the account and its first session are committed
  // together or not at all.
  std::string token = CV_TRY(create_session(db, id));
  CV_TRY_STATUS(tx.commit());
  return token;
}

Result<std::string> store_invite(const std::string& data_dir) {
  Db db = CV_TRY(open_database(data_dir));
  // The plain token exists only in the return value. The row holds its SHA-256 hash, the form
  // post_account uses for its lookup, so an invitation cannot be read back later.
  std::string token = random_hex_token();
  Statement st = CV_TRY(db.prepare("INSERT INTO invites VALUES(?,?)"));
  st.bind(1, sha256_hex(token)).bind(2, unix_now() + limits().invite_lifetime.count());
  CV_TRY_STATUS(st.run());
  return token;
}

// Copies just these three columns, which keeps password hashes out of the reply. A failing step
// returns the error and drops the rows gathered so far; an empty table gives [].
Result<Json> list_members(const std::string& data_dir) {
  Db db = CV_TRY(open_database(data_dir));
  Statement st = CV_TRY(db.prepare("SELECT id,name,role FROM users ORDER BY name"));
  Json members = Json::array();
  while (CV_TRY(st.step())) {
    Json m = Json::object();
    m["id"] = st.text(0);
    m["name"] = st.text(1);
    m["role"] = st.text(2);
    members.push_back(std::move(m));
  }
  return members;
}

// Deleting no row is also a success, so ending an unknown or already ended session is not an
// error.
Status end_session(const std::string& data_dir, const std::string& token) {
  Db db = CV_TRY(open_database(data_dir));
  Statement st = CV_TRY(db.prepare("DELETE FROM sessions WHERE hash=?"));
  st.bind(1, sha256_hex(token));
  return st.run();
}

}  // namespace

const BodyType kCredentialBody{"struct Credential", &check_credential};

// A malformed header, an unknown token and an expired session all give the same 401. The role is
// read from the users table on each call, so a changed role applies from the next request.
Result<SessionUser> authenticate(const AppState& state, const http::Request& request) {
  std::optional<std::string> token = bearer_token(request);
  if (!token) return Error(err_unauthorized());
  Db db = CV_TRY(open_database(state.fixed->data_dir));
  Statement st = CV_TRY(db.prepare(kSessionLookupSql));
  st.bind(1, sha256_hex(*token));
  if (!CV_TRY(st.step())) return Error(err_unauthorized());
  return SessionUser{st.text(0), st.text(1), st.text(2) == "owner"};
}

Result<SessionUser> require_owner(const AppState& state, const http::Request& request) {
  SessionUser user = CV_TRY(authenticate(state, request));
  if (!user.owner) return Error(err_forbidden());
  return user;
}

Result<std::string> create_session(Db& db, const std::string& user_id) {
  std::string token = random_hex_token();
  // Removes expired sessions of all users as part of every sign-in. The test is the exact opposite
  // of the one in kSessionLookupSql, so no session that still authenticates is deleted.
  CV_TRY_STATUS(db.exec("DELETE FROM sessions WHERE expires<=unixepoch()"));
  Statement st = CV_TRY(db.prepare("INSERT INTO sessions VALUES(?,?,?)"));
  st.bind(1, sha256_hex(token)).bind(2, user_id).bind(3, unix_now() + limits().session_lifetime.count());
  CV_TRY_STATUS(st.run());
  return token;
}

Result<std::string> hash_password(const std::string& password) {
  // Lengths are bytes, not characters: six two-byte characters already meet the minimum of 12.
  if (password.size() < kMinPassword || password.size() > kMaxPassword)
    return Error(kPasswordMessage);
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure and calling it each time is fine.
  if (sodium_init() < 0) return Error(kHashFailedMessage);
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kHashOps, kHashMemory,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    return Error(kHashFailedMessage);
  return std::string(out);
}

// The string goes to libsodium through c_str(), which would end at an embedded NUL, so such
// strings are refused first. A failed library start also counts as a mismatch.
bool verify_password_blocking(const std::string& phc, const std::string& password) {
  if (sodium_init() < 0) return false;
  // Only Argon2id strings are ours; libsodium reads the parameters from the string.
  if (!phc.starts_with("$argon2id$") || phc.find('\0') != std::string::npos)
    return false;
  return crypto_pwhash_argon2id_str_verify(phc.c_str(), password.data(), password.size()) == 0;
}

Task<RouteReply> post_login(RequestContext& ctx) {
  auto cred = read_credential(ctx.body);
  if (!cred) co_return cred.error();
  const Credential& c = *cred;
  // Runs before the attempt is recorded, so oversized input uses up neither the window nor a
  // permit.
  if (c.username.size() > kMaxLoginName || c.password.size() > kMaxPassword)
    co_return err_unauthorized();
  if (!record_login_attempt(*ctx.state.locks.login_attempts, ctx.request))
    co_return err_rate_limited();
  // Held until the coroutine ends, so it covers the hashing and limits how many run at once. An
  // attempt refused here has already been counted in the window.
  TryPermits::Permit permit = ctx.state.locks.hash_permits->try_acquire();
  if (!permit) co_return err_rate_limited();

  auto found = lookup_login(ctx.state.fixed->data_dir, c.username);
  if (!found) co_return found.error();
  // A name without a user costs one verification too, against the decoy.
  std::string phc = found->has_value() ? (*found)->hash : ctx.state.fixed->decoy_hash;
  // Stays false unless the job finishes. The lambda owns copies of the hash and the password, so
  // it does not depend on this frame's variables.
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
  if (job_failure) co_return err_bad_request(*job_failure);
  // The has_value test is needed even after a successful verification, since without a user the
  // match would be against the decoy and there is no id to open a session for.
  if (!verified || !found->has_value()) co_return err_unauthorized();

  auto token = open_verified_session(ctx.state.fixed->data_dir, (*found)->id, phc);
  if (!token) co_return token.error();
  co_return token_reply("token", *token);
}

// The order matters: name and password rules first, then the right to create an account, and only
// then a permit and the hashing. A request without a valid key or invitation therefore never costs
// a hash.
Task<RouteReply> post_account(RequestContext& ctx) {
  auto cred = read_credential(ctx.body);
  if (!cred) co_return cred.error();
  const Credential& c = *cred;
  if (!valid_username(c.username)) co_return err_bad_request(kUsernameMessage);
  if (c.password.size() < kMinPassword || c.password.size() > kMaxPassword)
    co_return err_bad_request(kPasswordMessage);

  std::string token_hash = sha256_hex(c.token);
  auto mode = check_account_request(ctx.state, ctx.request, token_hash, c.token);
  if (!mode) co_return mode.error();

  TryPermits::Permit permit = ctx.state.locks.hash_permits->try_acquire();
  if (!permit) co_return err_rate_limited();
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
  if (job_failure) co_return err_bad_request(*job_failure);
  // The outer optional is filled once the job has returned; the Result inside carries the outcome
  // of hash_password. Hence *phc is tested here and **phc is the string.
  if (!*phc) co_return phc->error();

  auto token = store_new_account(ctx.state.fixed->data_dir, *mode, token_hash, c.username, **phc);
  if (!token) co_return token.error();
  // Happens only after the commit, so a failed creation keeps the key usable. The result of remove
  // is ignored because the account already exists.
  if (*mode == AccountMode::kSetup) {
    // The link has served its purpose; a leftover file only matters while unclaimed.
    std::string path = ctx.state.fixed->data_dir + "/setup.key";
    (void)std::remove(path.c_str());
  }
  co_return token_reply("token", *token);
}

// Answers 200 with {} even without a usable header or matching session, so logging out twice
// works; only a store failure is reported. Unlike bearer_token, it does not test the token's
// length.
Task<RouteReply> post_logout(RequestContext& ctx) {
  std::string value = http::header_value(ctx.request, "authorization");
  if (!value.empty() && http::is_visible_ascii(value) && value.starts_with(kBearerPrefix)) {
    Status ended = end_session(ctx.state.fixed->data_dir, value.substr(kBearerPrefix.size()));
    if (!ended) co_return ended.error();
  }
  co_return http::json_response(200, "{}");
}

Task<RouteReply> post_invite(RequestContext& ctx) {
  auto token = store_invite(ctx.state.fixed->data_dir);
  if (!token) co_return token.error();
  co_return token_reply("invite", *token);
}

Task<RouteReply> get_members(RequestContext& ctx) {
  auto members = list_members(ctx.state.fixed->data_dir);
  if (!members) co_return members.error();
  co_return http::json_response(200, to_compact(*members));
}

}  // namespace cv
