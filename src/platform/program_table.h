// The one table of fixed outside locations: every program path and directory the
// system uses and every pinned download, with the real defaults. A Platform carries
// its own copy (see platform/platform.h); tests hand it fakes through the platform's
// options, never through the environment.
#pragma once

#include <string>

#include "platform/releases.h"

namespace cv {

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

struct ProgramTable {
  ProgramPaths programs;
  ReleaseTable releases;
};

}  // namespace cv
