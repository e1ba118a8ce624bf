/*
 * Keeps users, sessions and invitations in the database. Session and invitation tokens are stored
 * only as SHA-256 hashes; the plain token is returned once, at creation, and later calls look it
 * up by hash. The coroutines do their work in a lambda given to with_db, while owner_exists and
 * replace_owner_password open the database themselves in the caller. Changes that must stand or
 * fall together share a Transaction, and returning before its commit undoes them.
 */
#include "store/accounts.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "common/crypto.h"
#include "common/limits.h"
#include "store/data_dir.h"
#include "store/jobs.h"

namespace cv {
namespace {

// The join gives no row for a session whose user is gone. A session expiring exactly now is
// already invalid here, which matches the <= in create_session's clean-up.
constexpr const char* kSessionLookupSql =
    "SELECT u.id,u.name,u.role FROM users u JOIN sessions s ON s.user=u.id "
    "WHERE s.hash=? AND s.expires>unixepoch()";

// Expects a SELECT EXISTS query, which yields exactly one row holding 0 or 1. That is why only a
// failure of step matters and its row flag is ignored. Arguments are bound in list order, starting
// at 1.
Result<bool> query_exists(Db& db, const char* sql, std::initializer_list<std::string_view> args) {
  Statement st = CV_TRY(db.prepare(sql));
  int i = 1;
  for (std::string_view a : args) st.bind(i++, a);
  CV_TRY(st.step());
  return st.integer(0) != 0;
}

Result<bool> owner_row_exists(Db& db) {
  return query_exists(db, "SELECT EXISTS(SELECT 1 FROM users WHERE role='owner')", {});
}

Result<bool> any_user_exists(Db& db) {
  return query_exists(db, "SELECT EXISTS(SELECT 1 FROM users)", {});
}

Result<bool> invite_is_valid(Db& db, const std::string& hash) {
  return query_exists(db, "SELECT EXISTS(SELECT 1 FROM invites WHERE hash=? AND expires>unixepoch())",
                      {hash});
}

// Tells whether the password hash a login was verified against is still the stored one.
Result<bool> user_hash_unchanged(Db& db, const std::string& id, const std::string& hash) {
  return query_exists(db, "SELECT EXISTS(SELECT 1 FROM users WHERE id=? AND hash=?)", {id, hash});
}

// Rows inserted: 0 when the name is taken.
Result<int64_t> insert_user(Db& db, const std::string& id, const std::string& name,
                            const std::string& hash, const char* role) {
  // OR IGNORE turns a name conflict into zero changed rows instead of an error. The values have no
  // column list, so their order must match the table's columns.
  Statement st = CV_TRY(db.prepare("INSERT OR IGNORE INTO users VALUES(?,?,?,?)"));
  st.bind(1, id).bind(2, name).bind(3, hash).bind(4, std::string_view(role));
  CV_TRY_STATUS(st.run());
  return db.changes();
}

// Rows deleted: 1 when the invitation was still valid.
Result<int64_t> consume_invite(Db& db, const std::string& hash) {
  // Checking and deleting in one statement lets an invitation be spent once: of two requests with
  // the same hash, only one can see a count of 1.
  Statement st = CV_TRY(db.prepare("DELETE FROM invites WHERE hash=? AND expires>unixepoch()"));
  st.bind(1, hash);
  CV_TRY_STATUS(st.run());
  return db.changes();
}

}  // namespace

Result<bool> owner_exists(const std::string& data_dir) {
  Db db = CV_TRY(open_database(data_dir));
  return owner_row_exists(db);
}

Task<Result<bool>> owner_account_exists(std::string data_dir) {
  co_return co_await with_db(std::move(data_dir), [](Db& db) { return owner_row_exists(db); });
}

Task<Result<std::optional<SessionUser>>> find_session_user(std::string data_dir,
                                                           std::string token_hash) {
  co_return co_await with_db(
      std::move(data_dir), [&](Db& db) -> Result<std::optional<SessionUser>> {
        Statement st = CV_TRY(db.prepare(kSessionLookupSql));
        st.bind(1, token_hash);
        if (!CV_TRY(st.step())) return std::optional<SessionUser>{};
        return std::optional<SessionUser>(SessionUser{st.text(0), st.text(1), st.text(2) == "owner"});
      });
}

Task<Result<std::optional<StoredCredentials>>> find_credentials(std::string data_dir,
                                                                std::string name) {
  co_return co_await with_db(
      std::move(data_dir), [&](Db& db) -> Result<std::optional<StoredCredentials>> {
        Statement st = CV_TRY(db.prepare("SELECT id,hash FROM users WHERE name=?"));
        st.bind(1, name);
        if (!CV_TRY(st.step())) return std::optional<StoredCredentials>{};
        return std::optional<StoredCredentials>(StoredCredentials{st.text(0), st.text(1)});
      });
}

// Must run inside the caller's transaction when the session depends on other changes, as both
// callers in the code below arrange. Expired sessions of all users are cleared on the way, so the
// table does not grow with abandoned logins.
Result<std::string> create_session(Db& db, const std::string& user_id) {
  std::string token = random_hex_token();
  CV_TRY_STATUS(db.exec("DELETE FROM sessions WHERE expires<=unixepoch()"));
  Statement st = CV_TRY(db.prepare("INSERT INTO sessions VALUES(?,?,?)"));
  st.bind(1, sha256_hex(token)).bind(2, user_id).bind(3, unix_now() + limits().session_lifetime.count());
  CV_TRY_STATUS(st.run());
  return token;
}

Task<Result<std::optional<std::string>>> open_session_if_unchanged(std::string data_dir,
                                                                   std::string user_id,
                                                                   std::string verified_hash) {
  co_return co_await with_db(
      std::move(data_dir), [&](Db& db) -> Result<std::optional<std::string>> {
        // The hash check and the new session share one transaction, so a password change cannot
        // land between them and leave a session opened with the old password.
        Transaction tx = CV_TRY(Transaction::begin(db));
        if (!CV_TRY(user_hash_unchanged(db, user_id, verified_hash)))
          return std::optional<std::string>{};
        std::string token = CV_TRY(create_session(db, user_id));
        CV_TRY_STATUS(tx.commit());
        return std::optional<std::string>(std::move(token));
      });
}

// Only reads, and reserves nothing: the answer may be out of date by the time the account is
// stored, so store_account decides again in its own transaction.
Task<Result<AccountGate>> read_account_gate(std::string data_dir, std::string invite_hash) {
  co_return co_await with_db(std::move(data_dir), [&](Db& db) -> Result<AccountGate> {
    AccountGate gate;
    gate.owner_exists = CV_TRY(owner_row_exists(db));
    // The invitation matters only once there is an owner; before that, invite_valid keeps its
    // default.
    if (gate.owner_exists) gate.invite_valid = CV_TRY(invite_is_valid(db, invite_hash));
    return gate;
  });
}

Task<Result<StoredAccount>> store_account(std::string data_dir, AccountKind kind,
                                          std::string invite_hash, std::string username,
                                          std::string phc) {
  // A refusal returns before the commit, so the transaction rolls back whatever
  // it had done (a consumed invitation above all).
  co_return co_await with_db(std::move(data_dir), [&](Db& db) -> Result<StoredAccount> {
    Transaction tx = CV_TRY(Transaction::begin(db));
    if (kind == AccountKind::kSetup) {
      // Any existing user blocks the setup, not just an owner.
      if (CV_TRY(any_user_exists(db))) return StoredAccount{AccountOutcome::kSetupTaken, {}};
    } else if (CV_TRY(consume_invite(db, invite_hash)) != 1) {
      return StoredAccount{AccountOutcome::kInviteSpent, {}};
    }
    std::string id = uuid_v4();
    const char* role = kind == AccountKind::kSetup ? "owner" : "member";
    if (CV_TRY(insert_user(db, id, username, phc, role)) == 0)
      return StoredAccount{AccountOutcome::kNameTaken, {}};
    // Created before the commit, so a failure here leaves neither an account without its session
    // nor a spent invitation.
    std::string token = CV_TRY(create_session(db, id));
    CV_TRY_STATUS(tx.commit());
    return StoredAccount{AccountOutcome::kCreated, std::move(token)};
  });
}

Task<Result<std::string>> store_invite(std::string data_dir) {
  co_return co_await with_db(std::move(data_dir), [](Db& db) -> Result<std::string> {
    std::string token = random_hex_token();
    Statement st = CV_TRY(db.prepare("INSERT INTO invites VALUES(?,?)"));
    st.bind(1, sha256_hex(token)).bind(2, unix_now() + limits().invite_lifetime.count());
    CV_TRY_STATUS(st.run());
    return token;
  });
}

Task<Result<Json>> list_members(std::string data_dir) {
  co_return co_await with_db(std::move(data_dir), [](Db& db) -> Result<Json> {
    Statement st = CV_TRY(db.prepare("SELECT id,name,role FROM users ORDER BY name"));
    Json members = Json::array();
    // Runs until step reports no further row; an empty table gives an empty array. The password
    // hash is not selected, so it cannot reach the result.
    while (CV_TRY(st.step())) {
      Json m = Json::object();
      m["id"] = st.text(0);
      m["name"] = st.text(1);
      m["role"] = st.text(2);
      members.push_back(std::move(m));
    }
    return members;
  });
}

// Succeeds as well when no session has this hash, so ending a session twice is not an error.
Task<Status> end_session(std::string data_dir, std::string token_hash) {
  co_return co_await with_db(std::move(data_dir), [&](Db& db) -> Status {
    Statement st = CV_TRY(db.prepare("DELETE FROM sessions WHERE hash=?"));
    st.bind(1, token_hash);
    return st.run();
  });
}

// Stores the given hash as it is, so the caller must have hashed the password already.
Result<OwnerPasswordOutcome> replace_owner_password(const std::string& data_dir,
                                                    const std::string& hash) {
  Db db = CV_TRY(open_database(data_dir));
  Transaction tx = CV_TRY(Transaction::begin(db));
  Statement update = CV_TRY(db.prepare("UPDATE users SET hash=? WHERE role='owner'"));
  update.bind(1, hash);
  CV_TRY_STATUS(update.run());
  // Read straight after the update, because the DELETE below would replace the count.
  if (db.changes() != 1) return OwnerPasswordOutcome::kNoOwner;  // rolled back by tx
  // Ends the owner's sessions together with the old password; members stay signed in. If this
  // fails, the new hash is rolled back too.
  CV_TRY_STATUS(
      db.exec("DELETE FROM sessions WHERE user IN (SELECT id FROM users WHERE role='owner')"));
  CV_TRY_STATUS(tx.commit());
  return OwnerPasswordOutcome::kChanged;
}

}  // namespace cv
