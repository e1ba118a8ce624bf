// The platform seam: which kind of host this is, chosen at run time, and the one
// table of fixed program paths. Tests switch the host kind and point the paths at
// fake programs in their own process; nothing here reads the environment.
#pragma once

#include <string>

namespace cv {

enum class HostKind { kMacos, kLinux, kWsl };

// The host the process runs on: macOS for a macOS build; on Linux, WSL when the
// kernel says so, else Linux.
HostKind host_kind();
// For tests only: behave as another kind of host.
void set_host_kind_for_tests(HostKind kind);

// "macos" or "linux": the operating system the executable was built for.
const char* built_os_name();
// The processor architecture the executable was built for ("x86_64", "aarch64").
const char* built_arch_name();

// Every fixed program path and directory the system uses, with the real defaults.
struct ProgramPaths {
  std::string launchctl = "/bin/launchctl";
  std::string osascript = "/usr/bin/osascript";
  std::string open = "/usr/bin/open";
  std::string id = "/usr/bin/id";
  std::string tar = "/usr/bin/tar";
  std::string sysctl = "/usr/sbin/sysctl";
  std::string socketfilterfw = "/usr/libexec/ApplicationFirewall/socketfilterfw";
  std::string systemctl = "/usr/bin/systemctl";
  std::string printf_program = "/usr/bin/printf";
  std::string chown = "/usr/sbin/chown";
  std::string chmod = "/bin/chmod";
  std::string private_tmp = "/private/tmp";
  std::string systemd_unit_dir = "/etc/systemd/system";
  std::string launch_daemons_dir = "/Library/LaunchDaemons";
  // The WSL command of Windows hosts, found on the search path.
  std::string wsl = "wsl.exe";
};

const ProgramPaths& programs();
// For tests only: the same table, writable.
ProgramPaths& mutable_programs();

}  // namespace cv
