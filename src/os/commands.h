// Running outside programs whose failure becomes an error for the user: a command
// with its error output as the message, and a shell script run as administrator.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/spawn.h"

namespace cv {

inline constexpr const char* kAdminApprovalMessage =
    "Administrator approval is required to finish this change.";

inline constexpr const char* kAdminPromptTimedOutText =
    "The administrator prompt was not answered in time. Try the change again.";

// Runs the command to its end with an empty standard input, capturing its output.
// Succeeds on exit status 0; otherwise the error's text is the command's standard
// error decoded as UTF-8 (invalid sequences replaced), trimmed of whitespace at both
// ends and cut to its first 600 characters (possibly empty). A failure to start the
// command is that error.
Status run_checked(SpawnOptions command);

// Runs `script` with /bin/sh as administrator through `osascript` (the program
// table's), after the user approves. The script travels as an argument, never inside
// the AppleScript text. Blocks until osascript ends, at most the limits table's
// `admin_prompt`: then osascript and its process group are killed and the result is
// kAdminPromptTimedOutText. Any non-zero exit (the user declining included) is
// kAdminApprovalMessage.
Status run_elevated(const std::string& osascript, const std::string& script);

// The error text run_checked makes of a command's standard error.
std::string command_failure_text(std::string_view standard_error);

}  // namespace cv
