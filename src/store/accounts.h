// The account tables: users, sessions and invitations. The awaitable functions are
// one store job each (see store/jobs.h); the Db& ones run on the caller's connection
// so they can join its transaction. Tokens are stored only as SHA-256 hex hashes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "auth/session_user.h"
#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "store/database.h"

namespace cv {

// A user's id and password hash (PHC string).
struct StoredCredentials {
  std::string id;
  std::string hash;
};

// Whether an owner account exists (own connection; off the workers only).
Result<bool> owner_exists(const std::string& data_dir);
// The same as a store job.
Task<Result<bool>> owner_account_exists(std::string data_dir);

// The user of the unexpired session whose token hashes to `token_hash`; nullopt when
// there is none.
Task<Result<std::optional<SessionUser>>> find_session_user(std::string data_dir,
                                                           std::string token_hash);

// The credentials of the user called `name`; nullopt when there is none.
Task<Result<std::optional<StoredCredentials>>> find_credentials(std::string data_dir,
                                                                std::string name);

// Removes expired sessions and creates one for `user_id` on the caller's connection
// (inside its transaction); the token.
Result<std::string> create_session(Db& db, const std::string& user_id);

// In one write transaction: a new session for `user_id`, only while its password hash
// is still `verified_hash` (a reset since the check must not let the old password
// in); nullopt when it changed.
Task<Result<std::optional<std::string>>> open_session_if_unchanged(std::string data_dir,
                                                                   std::string user_id,
                                                                   std::string verified_hash);

// What an account request may use: setup while no owner exists; otherwise whether
// the invitation hashing to `invite_hash` is still valid.
struct AccountGate {
  bool owner_exists = false;
  bool invite_valid = false;
};
Task<Result<AccountGate>> read_account_gate(std::string data_dir, std::string invite_hash);

enum class AccountKind { kSetup, kInvitation };
// How storing an account ended: created (with the new session's token), or refused
// because an account appeared meanwhile (setup), the invitation was spent meanwhile,
// or the name is taken. A refusal changes nothing.
enum class AccountOutcome { kCreated, kSetupTaken, kInviteSpent, kNameTaken };
struct StoredAccount {
  AccountOutcome outcome = AccountOutcome::kCreated;
  std::string token;
};
// In one write transaction: the re-check of `kind` (no user yet / the invitation
// consumed), the new user (owner for setup, member otherwise) and its session.
Task<Result<StoredAccount>> store_account(std::string data_dir, AccountKind kind,
                                          std::string invite_hash, std::string username,
                                          std::string phc);

// Stores a new invitation valid for the invitation lifetime in the limits table; its token.
Task<Result<std::string>> store_invite(std::string data_dir);

// Every user as {"id","name","role"}, ordered by name.
Task<Result<Json>> list_members(std::string data_dir);

// Deletes the session whose token hashes to `token_hash` (none is fine).
Task<Status> end_session(std::string data_dir, std::string token_hash);

// Outcome of setting the owner's password: done, or no owner account exists.
enum class OwnerPasswordOutcome { kChanged, kNoOwner };
// In one write transaction: the owner's new hash and the end of all its sessions
// (own connection; off the workers only, as the recovery mode runs).
Result<OwnerPasswordOutcome> replace_owner_password(const std::string& data_dir,
                                                    const std::string& hash);

}  // namespace cv
