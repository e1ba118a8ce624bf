// The `recover` command: a new password for the installation's owner, set from a
// root shell on the machine. It needs no running service and signs the owner out
// everywhere; members are not affected.
#pragma once

#include <string>

#include "common/result.h"

namespace cv {

inline constexpr const char* kRecoverNeedsRootMessage =
    "Run recovery with sudo and the installation's --data-dir.";
inline constexpr const char* kInvalidInstallationMessage = "Invalid installation directory";
inline constexpr const char* kSwitchAccountMessage = "Could not switch to the installation account";
inline constexpr const char* kPasswordsDifferMessage = "The passwords differ";
inline constexpr const char* kNoOwnerMessage = "No owner in this installation";
inline constexpr const char* kPasswordChangedMessage = "Password changed. Please sign in again.";

// Run as root: switches the whole process to the account that owns `data_dir` (a real
// directory, not a link), asks twice for the new password on the terminal without
// echo, and in one transaction replaces the owner's hash and ends every owner
// session. Every refusal leaves the store unchanged.
Status recover_owner_password(const std::string& data_dir);

}  // namespace cv
