/*
 * Turns three lines on standard input into a systemd unit that is installed or removed for one
 * account. register_systemd_service first checks root rights, the account number, the input and
 * the owner mark of an existing unit. Only then does it change the unit file, and the
 * daemon-reload that follows makes systemd see the change. systemd_unit_text puts the paths
 * between double quotes without escaping, so it relies on the checks in
 * parse_service_configuration.
 */
#include "os/systemd_startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/file_io.h"
#include "common/spawn.h"
#include "common/utf8.h"
#include "os/commands.h"
#include "os/environment.h"

namespace cv {
namespace {

// In a unit file % starts a specifier, $ a variable and a backslash an escape, while a double
// quote or line break would end the quoted path early.
bool valid_unit_path(std::string_view p) {
  return !p.empty() && p[0] == '/' && p.find_first_of("\n\r\"\\%$") == std::string_view::npos;
}




Status systemctl(const std::string& program, std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {program};
  for (auto& a : args) o.argv.push_back(std::move(a));
  return run_checked(std::move(o));
}

Result<uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  // One plus sign is dropped: "+7" gives 7, while "+" and "++7" fail.
  if (text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return Error("invalid digit found in string");
  // Left to right, as the usual integer parsers go: the first offending digit decides.
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v below 43 billion, so long input can't wrap the 64-bit
    // value.
    if (v > UINT32_MAX) return Error("number too large to fit in target type");
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

Result<ServiceConfiguration> parse_service_configuration(std::string_view input) {
  std::vector<std::string_view> lines;
  // A final line feed leaves the input empty and adds no extra line, so "a\nb\nc" and "a\nb\nc\n"
  // both give three.
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    // A carriage return is dropped only before a line feed; at the very end of the input it stays,
    // and valid_unit_path refuses it.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  const Error invalid(kInvalidServiceConfigurationMessage);
  if (lines.size() != 3) return invalid;
  if (lines[0] != "server" && lines[0] != "desktop") return invalid;
  if (!valid_unit_path(lines[1]) || !valid_unit_path(lines[2])) return invalid;
  return ServiceConfiguration{lines[0] == "server", std::string(lines[1]), std::string(lines[2])};
}

Result<uint32_t> parse_account_uid(const std::optional<std::string>& sudo_uid,
                                   const std::optional<std::string>& pkexec_uid) {
  // A variable that is set but empty is still chosen and fails to parse, instead of falling
  // through to the next.
  return parse_u32(sudo_uid ? *sudo_uid : pkexec_uid ? *pkexec_uid : std::string("0"));
}

std::string systemd_owner_mark(uint32_t uid) {
  return "# Corvantis Local account " + std::to_string(uid) + "\n";
}

std::string systemd_unit_text(uint32_t uid, const std::string& exe, const std::string& data_dir) {
  return systemd_owner_mark(uid) +
         "[Unit]\n"
         "Description=Corvantis Local\n"
         "After=network.target docker.service\n"
         "[Service]\n"
         "User=" + std::to_string(uid) + "\n"
         "ExecStart=\"" + exe + "\" serve --data-dir \"" + data_dir + "\"\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

Status register_systemd_service(const ProgramPaths& programs) {
  if (::geteuid() != 0) return Error(kRegistrationNeedsRootMessage);
  uint32_t uid = CV_TRY(parse_account_uid(env_text("SUDO_UID"), env_text("PKEXEC_UID")));
  std::string input = CV_TRY(read_all(STDIN_FILENO));
  if (!is_valid_utf8(input)) return Error("stream did not contain valid UTF-8");
  ServiceConfiguration config = CV_TRY(parse_service_configuration(input));

  const std::string unit = programs.systemd_unit_dir + "/" + kSystemdUnitName;
  struct stat st {};
  const bool unit_exists = ::stat(unit.c_str(), &st) == 0;
  if (unit_exists) {
    std::string current = CV_TRY(read_file(unit));
    // The mark ends with a line feed, so account 100 doesn't match a unit marked for 1000.
    if (!current.starts_with(systemd_owner_mark(uid))) return Error(kForeignUnitMessage);
  }
  if (config.server) {
    CV_TRY_STATUS(write_file(unit, systemd_unit_text(uid, config.exe, config.data_dir), 0600));
  } else if (unit_exists) {
    // disable runs before the unlink, while systemctl can still find the unit file by its name.
    CV_TRY_STATUS(systemctl(programs.systemctl, {"disable", kSystemdUnitName}));
    if (::unlink(unit.c_str()) != 0) return errno_error();
  }
  CV_TRY_STATUS(systemctl(programs.systemctl, {"daemon-reload"}));
  if (config.server) CV_TRY_STATUS(systemctl(programs.systemctl, {"enable", kSystemdUnitName}));
  return ok_status();
}

}  // namespace cv
