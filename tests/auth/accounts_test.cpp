// The account handlers called in process, as the frame calls them, against a real
// store: sign-in with its window and permits, bearer sessions, first-owner setup,
// invitations, logout and members.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "auth_fixture.h"

namespace cv {
namespace {

using test::AuthHarness;
using test::bearer;
using test::credential;
using test::Headers;
using test::kKnownPassword;
using test::known_hash;
using test::Reply;

// These texts are compared with the whole reply body, so a change of wording in a handler has to
// be made here as well.
const char* kUnauthorized = "Please sign in with your local username and password.";
const char* kForbidden = "You do not have access to this operation.";
const char* kRateLimited = "Too many requests. Try again in a minute.";
// The literal is split after the last escape because a hex escape takes in every hex digit that
// follows it, and the 4 of 48 would become part of it.
const char* kUsernameMessage =
    "Use 2\xE2\x80\x93" "48 letters, numbers, dots, dashes or underscores for the username.";
const char* kPasswordMessage = "Use a password between 12 and 256 bytes.";
const char* kInviteUsed = "This invitation has expired or has already been used.";
const char* kNameTaken = "That username is already taken.";

// Compares the complete compact JSON, so an extra field in an error reply fails too. The checks
// are non-fatal: a mismatch is recorded and the calling test goes on.
void expect_error(const Reply& r, unsigned status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, to_compact(JsonMap{{"error", message}}));
}

// The reply {"token": t}: exactly one key, 64 lower-case hex characters.
std::string expect_token(const Reply& r, const char* key = "token") {
  EXPECT_EQ(r.status, 200u) << r.body;
  // The shape is checked before the key is read. A fatal ASSERT cannot be used in a function that
  // returns a value, so the failure is recorded and an empty string goes back to the caller.
  if (!r.json.is_object() || r.json.size() != 1 || !r.json.contains(key)) {
    ADD_FAILURE() << "unexpected reply " << r.body;
    return "";
  }
  std::string token = r.json[key].get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  // The token is compared with a lower-cased copy of itself, so a single upper-case digit makes
  // the two differ. The cast to unsigned char is needed because tolower is undefined for negative
  // char values.
  EXPECT_TRUE(is_hex(token) && token == [&] {
    std::string lower = token;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower;
  }());
  // The raw text is compared as well as the parsed value, since parsing would hide added
  // whitespace.
  EXPECT_EQ(r.body, "{\"" + std::string(key) + "\":\"" + token + "\"}");
  return token;
}

// Holds the only thread of a one-thread blocking pool, so a handler that reaches its
// hashing step waits there until release().
class PoolGate {
 public:
  explicit PoolGate(Runtime& rt) {
    // The job holds its own shared_future and its own reference to the entered promise. It touches
    // no member of the gate, so it may still be finishing while the gate is destroyed.
    asio::post(rt.blocking_pool(),
               [f = opened_.get_future().share(), entered = entered_] {
                 entered->set_value();
                 f.wait();
               });
  }
  // Releases the pool thread even when a test leaves early. Tests declare their gates after the
  // harness, so the gates go first and the thread is no longer held when the harness stops its
  // runtime.
  ~PoolGate() { release(); }
  void release() {
    // Setting a promise twice throws, and the destructor calls this again after an explicit
    // release. The flag makes the second call do nothing.
    if (!released_) opened_.set_value();
    released_ = true;
  }
  // Blocks until the pool has reached the gate (every job queued before it is done).
  void wait_entered() { entered_->get_future().wait(); }

 private:
  std::promise<void> opened_;
  // Shared with the posted job, which signals through its own copy of the pointer.
  std::shared_ptr<std::promise<void>> entered_ = std::make_shared<std::promise<void>>();
  bool released_ = false;
};

// With one worker thread, a job posted now runs only once every coroutine started
// before it has suspended: the handler then waits at the gate.
void wait_until_suspended(Runtime& rt) {
  std::promise<void> done;
  asio::post(rt.executor(), [&] { done.set_value(); });
  done.get_future().wait();
}

// ---- sessions -------------------------------------------------------------------

TEST(Authenticate, AcceptsOnlyTheExactBearerForm) {
  AuthHarness h;
  std::string id = h.add_user("alice", "owner");
  std::string token = h.session_for(id);
  std::string upper = token;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::optional<std::string> header;
    bool ok;
  };
  // Several wrong forms keep the correct total length of 7 + 64 = 71 bytes, so a length check
  // alone cannot refuse them. Two spaces plus 63 characters make 71, and so do 62 characters plus
  // the two bytes of the non-ASCII letter.
  const std::vector<Case> cases = {
      {"exact", "Bearer " + token, true},
      {"65 characters", "Bearer " + token + "a", false},
      {"63 characters", "Bearer " + token.substr(1), false},
      {"lower-case scheme", "bearer " + token, false},
      {"two spaces", "Bearer  " + token.substr(1), false},
      {"tab separator", "Bearer\t" + token, false},
      {"upper-case token", "Bearer " + upper, false},
      {"non-ASCII byte", "Bearer " + token.substr(2) + "\xC3\xA9", false},
      {"empty", std::string(), false},
      {"missing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    Headers headers;
    // An absent header and a header with an empty value are separate cases, which is why the field
    // is optional and not just a string.
    if (c.header) headers.push_back({"authorization", *c.header});
    http::Request req = AuthHarness::request(http::bhttp::verb::get, "/", headers);
    auto user = h.await(authenticate(h.state, req));
    EXPECT_EQ(user.ok(), c.ok) << c.what;
    if (user.ok()) {
      EXPECT_EQ(user->id, id);
      EXPECT_EQ(user->name, "alice");
      EXPECT_TRUE(user->owner);
    } else {
      // Each malformed form must give the same status and text, so the reply does not tell which
      // part was wrong.
      ApiError e = api_error_from(user.error());
      EXPECT_EQ(e.status, 401) << c.what;
      EXPECT_EQ(e.message, kUnauthorized) << c.what;
    }
  }
}

TEST(Authenticate, ExpiredSessionsNeverMatchAndStoreFailuresAre400) {
  AuthHarness h;
  std::string member = h.add_user("bob", "member");
  std::string token = h.session_for(member);
  http::Request req = AuthHarness::request(http::bhttp::verb::get, "/", bearer(token));

  auto user = h.await(authenticate(h.state, req));
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE(user->owner);
  // The same valid token passes authenticate but not require_owner: a known user without the role
  // gets 403, while a caller who is not signed in gets 401.
  auto owner = h.await(require_owner(h.state, req));
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(api_error_from(owner.error()).status, 403);
  EXPECT_EQ(api_error_from(owner.error()).message, kForbidden);

  // Sets the expiry to the current second, which must already count as expired. A session is valid
  // only while its expiry lies in the future.
  h.exec("UPDATE sessions SET expires=unixepoch()");
  user = h.await(authenticate(h.state, req));
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(api_error_from(user.error()).status, 401);

  AppState broken = h.state;
  // The directory does not exist, so SQLite cannot open the file. That must show up as a 400 with
  // the store's message and not as a 401, which would look like a bad session.
  broken.setup().data_dir = h.dir() + "/missing/dir";
  user = h.await(authenticate(broken, req));
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(api_error_from(user.error()).status, 400);
  EXPECT_EQ(api_error_from(user.error()).message, "unable to open database file");
}

TEST(CreateSession, StoresOnlyTheHashForTwelveHoursAndPurgesExpired) {
  AuthHarness h;
  std::string id = h.add_user("alice", "owner");
  // The three rows surround the purge limit: one second past, exactly now and still to come.
  // Creating a session below must remove the first two and keep the third.
  h.exec("INSERT INTO sessions VALUES('old','" + id + "',unixepoch()-1)");
  h.exec("INSERT INTO sessions VALUES('edge','" + id + "',unixepoch())");
  h.exec("INSERT INTO sessions VALUES('live','" + id + "',unixepoch()+100)");
  std::string token = h.session_for(id);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM sessions WHERE hash IN ('old','edge')"), 0);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM sessions WHERE hash='live'"), 1);
  // The token itself must not be found in the hash column; the next query finds the row by the
  // token's SHA-256.
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM sessions WHERE hash='" + token + "'"), 0);
  int64_t left = h.count("SELECT expires-unixepoch() FROM sessions WHERE hash='" +
                         sha256_hex(token) + "' AND user='" + id + "'");
  // Twelve hours are 12 * 3600 = 43200 seconds. One second less is allowed because the clock may
  // tick between the insert and this query.
  EXPECT_GE(left, 43'199);
  EXPECT_LE(left, 43'200);
}

// ---- sign-in --------------------------------------------------------------------

TEST(Login, NamesMatchRegardlessOfCaseAndTheLimitIs48Bytes) {
  AuthHarness h;
  std::string alice = h.add_user("alice", "member");
  // Exactly 48 bytes, the longest name that is accepted; one more byte is refused further down.
  std::string long_name(48, 'n');
  std::string long_id = h.add_user(long_name, "member");

  std::string token = expect_token(h.post(post_login, credential("ALICE", kKnownPassword)));
  auto user = h.await(authenticate(
      h.state, AuthHarness::request(http::bhttp::verb::get, "/", bearer(token))));
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->id, alice);

  token = expect_token(h.post(post_login, credential(long_name, kKnownPassword)));
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM sessions WHERE user='" + long_id + "' AND hash='" +
                    sha256_hex(token) + "'"),
            1);
  // Successful sign-ins are recorded in the window too, one entry for each of the two above.
  EXPECT_EQ(h.state.locks.login_attempts->direct.size(), 2u);

  // Too long: refused before the store and before the window.
  expect_error(h.post(post_login, credential(long_name + "n", kKnownPassword)), 401,
               kUnauthorized);
  expect_error(h.post(post_login, credential("alice", std::string(257, 'p'))), 401,
               kUnauthorized);
  // Still two entries, so neither the 49-byte name nor the 257-byte password used up an attempt.
  EXPECT_EQ(h.state.locks.login_attempts->direct.size(), 2u);
}

TEST(Login, WrongPasswordsAndUnknownNamesGetTheSame401) {
  AuthHarness h;
  h.add_user("alice", "member");
  for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "wrong password!"}, {"nobody", kKnownPassword}, {"alice", ""}}) {
    // The decoy hash is the known one here: a name without a user must still fail.
    expect_error(h.post(post_login, credential(name, password)), 401, kUnauthorized);
  }
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM sessions"), 0);
  // All three failures are recorded, including the empty password, which unlike an oversized one
  // is not turned away before the window.
  EXPECT_EQ(h.state.locks.login_attempts->direct.size(), 3u);
}

TEST(Login, The31stAttemptWithinAMinuteIsRefusedWhateverTheName) {
  AuthHarness h;
  h.add_user("alice", "member");
  int64_t now = unix_now();
  // Entries exactly 60 s old have left the window; these 30 must not count.
  h.state.locks.login_attempts->direct.assign(30, now - 60);
  expect_token(h.post(post_login, credential("alice", kKnownPassword)));
  // The 30 old entries were dropped and the new attempt is the one left. Had they counted, this
  // sign-in would have been the 31st and refused.
  ASSERT_EQ(h.state.locks.login_attempts->direct.size(), 1u);

  // 27 entries plus the three attempts below reach the limit of 30. At 30 seconds old they stay in
  // the window for another half minute, which leaves time for the hashing in between.
  h.state.locks.login_attempts->direct.assign(27, now - 30);
  expect_error(h.post(post_login, credential("alice", "wrong password!")), 401, kUnauthorized);
  expect_error(h.post(post_login, credential("carol", kKnownPassword)), 401, kUnauthorized);
  expect_token(h.post(post_login, credential("alice", kKnownPassword)));
  ASSERT_EQ(h.state.locks.login_attempts->direct.size(), 30u);
  // An existing and an unknown name are both refused although the password is right for alice, so
  // the window is shared by all names and is checked before the credentials matter.
  for (const char* name : {"alice", "someone-else"})
    expect_error(h.post(post_login, credential(name, kKnownPassword)), 429, kRateLimited);
  EXPECT_EQ(h.state.locks.login_attempts->direct.size(), 30u) << "a refused attempt is not recorded";
}

TEST(Login, BusyPermitsGive429AndTheAttemptStaysRecorded) {
  AuthHarness h;
  h.add_user("alice", "member");
  std::string key = h.write_setup_key();
  // The harness creates two hash permits. Holding both until the end of the test leaves none for a
  // handler, which must then answer at once and not wait.
  auto p1 = h.state.locks.hash_permits->try_acquire();
  auto p2 = h.state.locks.hash_permits->try_acquire();
  ASSERT_TRUE(p1 && p2);
  expect_error(h.post(post_login, credential("alice", kKnownPassword)), 429, kRateLimited);
  // Account creation too, once its checks have passed.
  expect_error(h.post(post_account, credential("newcomer", kKnownPassword, key)), 429,
               kRateLimited);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM users"), 1);
  // The sign-in was recorded before it failed to get a permit. The account request added nothing
  // to this window.
  EXPECT_EQ(h.state.locks.login_attempts->direct.size(), 1u);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST(Login, AHashChangedDuringVerificationGives401) {
  // One worker and one blocking thread: wait_until_suspended relies on the first and PoolGate on
  // the second. With more threads the steps below could overtake each other.
  AuthHarness h(1, 1);
  std::string id = h.add_user("alice", "owner");
  // The same password hashed again (as a reset to the same password would store it).
  std::string rehashed = *hash_password(kKnownPassword);

  // The credentials are read by a store job: the first gate holds it, the second one
  // then holds the verification that follows it.
  PoolGate gate(h.runtime());
  auto pending = h.start(post_login, AuthHarness::request(http::bhttp::verb::post, "/"),
                         credential("alice", kKnownPassword));
  // After this the handler has queued its credential read behind the first gate.
  wait_until_suspended(h.runtime());
  // Must be queued before the first gate opens. The single pool thread then runs the first gate,
  // the credential read and this gate in that order, and the verification can only come after it.
  PoolGate verification_gate(h.runtime());
  gate.release();
  // Once this gate is entered the old hash has been read. The next wait lets the worker resume the
  // handler and queue the verification behind the gate.
  verification_gate.wait_entered();
  wait_until_suspended(h.runtime());
  // Runs on the test thread with its own connection, so the blocked pool does not matter. The new
  // hash fits the same password, so verification still succeeds; the 401 has to come from noticing
  // that the stored hash has changed.
  h.exec("UPDATE users SET hash='" + rehashed + "' WHERE id='" + id + "'");
  verification_gate.release();
  expect_error(pending.get(), 401, kUnauthorized);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM sessions"), 0);

  // The new hash signs in normally.
  expect_token(h.post(post_login, credential("alice", kKnownPassword)));
}

// ---- account creation -----------------------------------------------------------

TEST(Account, RefusesBadUsernamesAndPasswordsFirst) {
  AuthHarness h;
  // Each case carries the valid setup key, so a refusal can only come from the username or the
  // password.
  std::string key = h.write_setup_key();
  const std::string good = "longenough-pw";
  struct Case {
    std::string username;
    std::string password;
    const char* message;
  };
  // The NUL case passes its length of 4 explicitly. Without it the string would end at "ab", which
  // is a valid name. Lengths 49, 11 and 257 each lie one step outside their limits.
  const std::vector<Case> cases = {
      {"a", good, kUsernameMessage},
      {"", good, kUsernameMessage},
      {"a b", good, kUsernameMessage},
      {"\xC3\xA9" "1", good, kUsernameMessage},
      {std::string(49, 'x'), good, kUsernameMessage},
      {"ab!", good, kUsernameMessage},
      {std::string("ab\0c", 4), good, kUsernameMessage},
      {"a", "short", kUsernameMessage},  // the username is checked first
      {"alice", std::string(11, 'p'), kPasswordMessage},
      {"alice", std::string(257, 'p'), kPasswordMessage},
      {"alice", "", kPasswordMessage},
  };
  for (const Case& c : cases) {
    expect_error(h.post(post_account, credential(c.username, c.password, key)), 400, c.message);
  }
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM users"), 0);
  // Refused input must leave the key in place, or a typing mistake would use up the first-owner
  // setup.
  EXPECT_TRUE(h.file_exists("setup.key"));
}

TEST(Account, FirstOwnerNeedsTheSetupKeyAndNeverComesThroughTheEdge) {
  AuthHarness h;
  std::string key = h.write_setup_key();
  // Twelve bytes is the shortest password allowed, and the name "ab" used below is the shortest
  // username.
  const std::string password(12, 'p');
  std::string wrong = key;
  // Swaps the first character for a different hex digit, so the wrong key keeps the right length
  // and alphabet and only its value can give it away.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::string token;
    Headers headers;
  };
  // With an empty token, credential() leaves the field out of the body. The last case carries the
  // correct key and is refused for its header alone, whatever the header's value.
  const std::vector<Case> refused = {
      {"no token", "", {}},
      {"wrong key", wrong, {}},
      {"prefix of the key", key.substr(0, 63), {}},
      {"key and more", key + "0", {}},
      {"through the edge", key, {{"x-corvantis-edge", "anything"}}},
  };
  for (const Case& c : refused)
    expect_error(h.post(post_account, credential("ab", password, c.token), c.headers), 403,
                 kForbidden);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM users"), 0);
  ASSERT_TRUE(h.file_exists("setup.key"));

  std::string token = expect_token(h.post(post_account, credential("ab", password, key)));
  auto owner = h.await(require_owner(
      h.state, AuthHarness::request(http::bhttp::verb::get, "/", bearer(token))));
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(owner->name, "ab");
  EXPECT_TRUE(is_uuid_v4_lower(owner->id));
  // Success removes the key file, so the setup key cannot create a second owner.
  EXPECT_FALSE(h.file_exists("setup.key"));
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM users WHERE role='owner' AND hash LIKE '$argon2id$%'"), 1);

  // Now the same request is an invitation attempt, also through the edge.
  expect_error(h.post(post_account, credential("cd", password, key)), 400, kInviteUsed);
  // The answer is now 400 and not 403: the edge header blocks the first-owner setup, but not
  // invitations.
  expect_error(h.post(post_account, credential("cd", password, key),
                      {{"x-corvantis-edge", "anything"}}),
               400, kInviteUsed);
}

TEST(Account, SetupRefusesWhenAUserAppearsWhileHashing) {
  AuthHarness h(1, 1);
  std::string key = h.write_setup_key();
  // The gate is in place before the request starts, so the handler cannot finish before the other
  // user is inserted.
  PoolGate gate(h.runtime());
  auto pending = h.start(post_account, AuthHarness::request(http::bhttp::verb::post, "/"),
                         credential("first", kKnownPassword, key));
  wait_until_suspended(h.runtime());
  h.add_user("someone", "member");
  gate.release();
  // The request began as a setup and is refused as one: 403, not the used-invitation message. The
  // user inserted meanwhile must be noticed after the hashing, or an owner would be created beside
  // an existing user.
  expect_error(pending.get(), 403, kForbidden);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_TRUE(h.file_exists("setup.key"));
}

TEST(Account, InvitationsCreateMembersOnceAndNamesCollideRegardlessOfCase) {
  AuthHarness h;
  std::string owner = h.add_user("alice", "owner");
  Headers as_owner = bearer(h.session_for(owner));

  Reply invite = h.post(post_invite, nullptr, as_owner);
  std::string code = expect_token(invite, "invite");
  int64_t left = h.count("SELECT expires-unixepoch() FROM invites WHERE hash='" +
                         sha256_hex(code) + "'");
  // An invitation lasts a day, 24 * 3600 = 86400 seconds, again with one second of slack for a
  // clock tick. The store holds the hash of the code, as it does for sessions.
  EXPECT_GE(left, 86'399);
  EXPECT_LE(left, 86'400);

  // A colliding name fails and leaves the invitation unused.
  expect_error(h.post(post_account, credential("Alice", kKnownPassword, code)), 400, kNameTaken);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM invites"), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM users"), 1);

  // The longest name and the longest password allowed, 48 and 256 bytes, must both be accepted.
  std::string long_name(48, 'm');
  std::string password(256, 'p');
  std::string token = expect_token(h.post(post_account, credential(long_name, password, code)));
  auto member = h.await(authenticate(
      h.state, AuthHarness::request(http::bhttp::verb::get, "/", bearer(token))));
  ASSERT_TRUE(member.ok());
  EXPECT_EQ(member->name, long_name);
  EXPECT_FALSE(member->owner);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM invites"), 0);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM users WHERE role='member'"), 1);

  // Used once: the second attempt fails at the check.
  expect_error(h.post(post_account, credential("other", kKnownPassword, code)), 400, kInviteUsed);
  // The new member signs in with its password.
  expect_token(h.post(post_login, credential(long_name, password)));

  // A member is no owner.
  Headers as_member = bearer(token);
  // A signed-in member gets 403, while the same calls without a header get 401 below.
  expect_error(h.post(post_invite, nullptr, as_member), 403, kForbidden);
  expect_error(h.get(get_members, as_member), 403, kForbidden);
  expect_error(h.post(post_invite, nullptr), 401, kUnauthorized);
  expect_error(h.get(get_members), 401, kUnauthorized);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM invites"), 0);
}

TEST(Account, ExpiredOrUnknownInvitationsAreRefused) {
  AuthHarness h;
  // With an owner present, the requests below are judged as invitations and not as the first-owner
  // setup.
  h.add_user("alice", "owner");
  std::string code = random_hex_token();
  h.exec("INSERT INTO invites VALUES('" + sha256_hex(code) + "',unixepoch())");
  // The three codes are one that expires in this very second, one that was never stored, and an
  // empty one, which credential() leaves out of the body. The reply is the same for each, so it
  // does not reveal which codes exist.
  for (const std::string& token : {code, random_hex_token(), std::string()})
    expect_error(h.post(post_account, credential("bob", kKnownPassword, token)), 400, kInviteUsed);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM users"), 1);
}

TEST(Account, OneInvitationRacedByTwoCreatesOneMember) {
  AuthHarness h(1, 1);
  std::string owner = h.add_user("alice", "owner");
  std::string code = expect_token(h.post(post_invite, nullptr, bearer(h.session_for(owner))),
                                  "invite");
  PoolGate gate(h.runtime());
  auto first = h.start(post_account, AuthHarness::request(http::bhttp::verb::post, "/"),
                       credential("bob", kKnownPassword, code));
  auto second = h.start(post_account, AuthHarness::request(http::bhttp::verb::post, "/"),
                        credential("carol", kKnownPassword, code));
  // Both requests are now under way and held at the pool, so neither can use up the invitation
  // before the other has started.
  wait_until_suspended(h.runtime());
  gate.release();
  Reply a = first.get();
  Reply b = second.get();
  // Either request may win, so the statuses are sorted before the comparison. The loser gets 403
  // and not the 400 of a used invitation, because it had passed the first check and failed at the
  // later step.
  std::vector<unsigned> statuses = {a.status, b.status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 403})) << a.body << " " << b.body;
  expect_error(a.status == 403 ? a : b, 403, kForbidden);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM users WHERE role='member'"), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM sessions"), 2);  // the owner's and the winner's
}

TEST(Account, AStoreFailureInsideTheTransactionLeavesNothingBehind) {
  AuthHarness h;
  std::string key = h.write_setup_key();
  // Every session insert fails, after the invitation delete and the user insert.
  h.exec("CREATE TRIGGER no_sessions BEFORE INSERT ON sessions "
         "BEGIN SELECT RAISE(ABORT, 'sessions are read-only'); END");

  expect_error(h.post(post_account, credential("first", kKnownPassword, key)), 400,
               "sessions are read-only");
  // The user insert had already run when the session insert failed, so a count of zero shows that
  // the whole transaction was rolled back.
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM users"), 0);
  EXPECT_TRUE(h.file_exists("setup.key")) << "the setup link stays usable";

  h.add_user("alice", "owner");
  std::string code = random_hex_token();
  // Written straight to the store because the invite route needs a signed-in owner, and no session
  // can be created while the trigger exists. The 600 seconds keep it valid for the whole test.
  h.exec("INSERT INTO invites VALUES('" + sha256_hex(code) + "',unixepoch()+600)");
  expect_error(h.post(post_account, credential("bob", kKnownPassword, code)), 400,
               "sessions are read-only");
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM invites"), 1) << "the invitation is not consumed";

  // The password is correct, so a store failure at this point must give the store's message and
  // not a 401.
  expect_error(h.post(post_login, credential("alice", kKnownPassword)), 400,
               "sessions are read-only");

  // Once the store accepts sessions again, the same invitation still works.
  h.exec("DROP TRIGGER no_sessions");
  expect_token(h.post(post_account, credential("bob", kKnownPassword, code)));
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM invites"), 0);
}

// ---- logout and members -----------------------------------------------------------

TEST(Logout, EndsThePresentedSessionAndAnswersEmptyForAnyHeader) {
  AuthHarness h;
  std::string id = h.add_user("alice", "member");
  std::string token = h.session_for(id);
  std::string keep = h.session_for(id);
  std::string odd(100, 'z');  // any length after the prefix is looked up
  h.exec("INSERT INTO sessions VALUES('" + sha256_hex(odd) + "','" + id + "',unixepoch()+99)");

  struct Case {
    const char* what;
    std::optional<std::string> header;
  };
  // The lower-case row carries the token of the session that must survive. If the scheme were
  // matched regardless of case, that session would be deleted and the count after the loop would
  // be 0.
  const std::vector<Case> cases = {
      {"missing", std::nullopt},      {"empty", ""},
      {"other scheme", "Basic abc"},  {"prefix only", "Bearer "},
      {"lower case", "bearer " + keep}, {"non-ASCII", "Bearer \xC3\xA9"},
      {"the session", "Bearer " + token}, {"long token", "Bearer " + odd},
  };
  for (const Case& c : cases) {
    Headers headers;
    if (c.header) headers.push_back({"authorization", *c.header});
    Reply r = h.post(post_logout, nullptr, headers);
    EXPECT_EQ(r.status, 200u) << c.what;
    EXPECT_EQ(r.body, "{}") << c.what;
  }
  // Of three sessions, the presented one and the one with the 100-character token are gone.
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM sessions WHERE hash='" + sha256_hex(keep) + "'"), 1);
  EXPECT_FALSE(
      h.await(authenticate(h.state, AuthHarness::request(http::bhttp::verb::get, "/", bearer(token))))
          .ok());

  // From here the handlers cannot open the store. A logout with a usable header must now report
  // the failure, while one without a header still succeeds.
  h.state.setup().data_dir = h.dir() + "/missing/dir";
  Reply r = h.post(post_logout, nullptr, bearer(keep));
  EXPECT_EQ(r.status, 400u);
  r = h.post(post_logout, nullptr);
  EXPECT_EQ(r.body, "{}") << "no header, no store access";
}

TEST(Members, ListsEveryUserSortedIgnoringCase) {
  AuthHarness h;
  // Bob is inserted first and also comes first in byte order, since upper-case letters sort before
  // lower-case ones. The expected order, alice before Bob, therefore appears only if the sort
  // ignores case.
  std::string bob = h.add_user("Bob", "member");
  std::string alice = h.add_user("alice", "owner");
  std::string carol = h.add_user("carol", "member");
  Reply r = h.get(get_members, bearer(h.session_for(alice)));
  ASSERT_EQ(r.status, 200u) << r.body;
  // Comparing the whole body fixes the order of the fields and shows that nothing else, such as
  // the password hash, is sent along.
  EXPECT_EQ(r.body, "[{\"id\":\"" + alice + "\",\"name\":\"alice\",\"role\":\"owner\"}," +
                        "{\"id\":\"" + bob + "\",\"name\":\"Bob\",\"role\":\"member\"}," +
                        "{\"id\":\"" + carol + "\",\"name\":\"carol\",\"role\":\"member\"}]");
}

}  // namespace
}  // namespace cv
