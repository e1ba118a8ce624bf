/*
 * Replaces the owner's password hash from a process started as root, which takes on the identity
 * of the data directory's owner before it prompts, hashes or opens the store.
 */
#include "recover/recover.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "auth/password.h"
#include "modes.h"
#include "os/terminal_password.h"
#include "store/accounts.h"

namespace cv {
namespace {

// Groups first, then the group, then the user: once the user id is gone the
// process could no longer change the others.
Status drop_privileges_to(uid_t uid, gid_t gid) {
  // The chain stops at the first call that fails, and an earlier switch is not undone, so the
  // caller must return on an error.
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
    return Error(kSwitchAccountMessage);
  return ok_status();
}

}  // namespace

Status recover_owner_password(const std::string& data_dir) {
  if (::geteuid() != 0) return Error(kRecoverNeedsRootMessage);
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link fails the S_ISDIR test instead of lending
  // its target's owner to the switch.
  if (::lstat(data_dir.c_str(), &st) != 0) return errno_error();
  if (!S_ISDIR(st.st_mode)) return Error(kInvalidInstallationMessage);
  CV_TRY_STATUS(drop_privileges_to(st.st_uid, st.st_gid));

  std::string first = CV_TRY(prompt_password("New owner password: "));
  std::string second = CV_TRY(prompt_password("Repeat password: "));
  if (first != second) return Error(kPasswordsDifferMessage);
  std::string hash = CV_TRY(hash_password(first));

  OwnerPasswordOutcome replaced = CV_TRY(replace_owner_password(data_dir, hash));
  if (replaced == OwnerPasswordOutcome::kNoOwner) return Error(kNoOwnerMessage);
  std::cout << kPasswordChangedMessage << "\n";
  std::cout.flush();
  return ok_status();
}

Status run_recover(const std::string& data_dir) { return recover_owner_password(data_dir); }

}  // namespace cv
