// The Linux startup registration: the system unit corvantis-local.service, written
// by the `--register-startup` helper running as root. The unit belongs to one
// account (the owner mark on its first line); server mode writes and enables it,
// desktop mode disables and removes it. Neither starts or stops a running service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/program_table.h"

namespace cv {

inline constexpr const char* kSystemdUnitName = "corvantis-local.service";
inline constexpr const char* kRegistrationNeedsRootMessage =
    "Startup registration requires OS administrator privileges.";
inline constexpr const char* kInvalidServiceConfigurationMessage = "Invalid service configuration";
inline constexpr const char* kForeignUnitMessage =
    "A different installation owns the system startup entry.";

// The helper's three input lines.
struct ServiceConfiguration {
  bool server = false;  // "server", else "desktop"
  std::string exe;
  std::string data_dir;
};

// Parses the helper's standard input: exactly three lines (LF or CRLF, the last line
// end optional) holding the mode and two absolute paths free of line breaks, double
// quotes, backslashes, percent and dollar signs (so they stand in the unit file
// unescaped). Anything else is kInvalidServiceConfigurationMessage.
Result<ServiceConfiguration> parse_service_configuration(std::string_view input);

// The account a sudo or pkexec caller came from: SUDO_UID, else PKEXEC_UID, else
// "0", parsed as an unsigned 32-bit decimal number (an optional leading "+").
Result<uint32_t> parse_account_uid(const std::optional<std::string>& sudo_uid,
                                   const std::optional<std::string>& pkexec_uid);

// The owner mark line (with its line feed) and the whole unit file.
std::string systemd_owner_mark(uint32_t uid);
std::string systemd_unit_text(uint32_t uid, const std::string& exe, const std::string& data_dir);

// The `--register-startup` helper: checks for root, reads the configuration from
// standard input and installs (server) or removes (desktop) the unit, then runs
// systemctl daemon-reload (and enable in server mode). Every refusal happens before
// anything is written or any systemctl command runs. systemctl and the unit directory
// come from `programs`.
Status register_systemd_service(const ProgramPaths& programs);

}  // namespace cv
