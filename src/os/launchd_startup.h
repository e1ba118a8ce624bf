// The macOS startup registration: the launchd job dev.corvantis.local, per user in
// desktop mode (started at sign-in) or system-wide in server mode (started at boot
// as the installation's account, installed with administrator approval), plus the
// command link ~/.local/bin/corvantis. No port is registered: a service started by
// launchd serves on the default port.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "platform/program_table.h"

namespace cv {

inline constexpr const char* kLaunchdLabel = "dev.corvantis.local";
inline constexpr const char* kSwitchToDesktopMessage =
    "Remove the existing system startup registration before switching to desktop mode.";

// The job file: one line of XML, no final line feed. `user_name` (server mode only)
// adds the UserName entry. Paths and the user name are XML-escaped.
std::string launchd_job_text(const std::string& exe, const std::string& data_dir,
                             const std::optional<std::string>& user_name);

// Registers the job for `mode` ("desktop", or anything else for server mode), after
// installing the executable into the data directory. Does nothing when
// CORVANTIS_LOCAL_TRANSIENT is set. Blocks (for /usr/bin/id and the administrator
// prompt), so callers run it on the long-job pool. The programs and the system job
// directory come from `programs`. Nothing is rolled back on failure.
Status register_launchd_startup(const ProgramPaths& programs, const std::string& data_dir,
                                const std::string& mode);

}  // namespace cv
