/*
 * Builds a launchd property list and sets up the files that start the program on macOS.
 * Registration installs the executable, checks the paths, looks up the account and creates the
 * command link before it touches any job file. Desktop mode then writes the job straight into the
 * user's LaunchAgents directory, but refuses while a system job exists. Other modes pass the job
 * text to an administrator script and afterwards remove the per-user job, so the two don't stay
 * registered side by side.
 */
#include "os/launchd_startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/file_io.h"
#include "common/spawn.h"
#include "common/utf8.h"
#include "os/commands.h"
#include "os/install_executable.h"
#include "os/quoting.h"
#include "store/data_dir.h"

namespace cv {
namespace {

std::string key(const char* name) { return std::string("<key>") + name + "</key>"; }
std::string string_value(const std::string& v) { return "<string>" + v + "</string>"; }

// lstat looks at a symbolic link itself, so a dangling link counts as existing here, while
// exists() follows it and reports it missing.
bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}



// The account name as /usr/bin/id reports it (its exit status is not looked at).
Result<std::string> current_user_name(const std::string& id) {
  SpawnOptions o;
  o.argv = {id, "-un"};
  o.err = StdioSpec::null();
  auto out = CV_TRY(run_command(o));
  // The name ends up in XML declared as UTF-8, so other bytes are refused.
  if (!is_valid_utf8(out.out)) return Error("invalid utf-8 sequence in the output of " + id);
  std::string name = out.out;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!name.empty() && space(name.back())) name.pop_back();
  size_t b = 0;
  while (b < name.size() && space(name[b])) ++b;
  return name.substr(b);
}

}  // namespace

std::string launchd_job_text(const std::string& exe, const std::string& data_dir,
                             const std::optional<std::string>& user_name) {
  std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>";
  t += key("Label") + string_value(kLaunchdLabel);
  if (user_name) t += key("UserName") + string_value(xml_escape(*user_name));
  t += key("ProgramArguments") + "<array>" + string_value(xml_escape(exe)) + string_value("serve") +
       string_value("--data-dir") + string_value(xml_escape(data_dir)) + "</array>";
  t += key("RunAtLoad") + "<true/>";
  // launchd restarts the job after an unsuccessful exit, while exit status 0 lets it stay down.
  t += key("KeepAlive") + "<dict>" + key("SuccessfulExit") + "<false/></dict>";
  // At least ten seconds lie between two starts, which slows down a job that keeps crashing.
  t += key("ThrottleInterval") + "<integer>10</integer>";
  t += "</dict></plist>";
  return t;
}

Status register_launchd_startup(const ProgramPaths& programs, const std::string& data_dir,
                                const std::string& mode) {
  // Only presence counts, so an empty value skips registration too.
  if (std::getenv("CORVANTIS_LOCAL_TRANSIENT") != nullptr) return ok_status();
  std::string exe = CV_TRY(install_executable(data_dir));
  std::string home = user_home_directory();
  if (home.empty()) return Error("Home unavailable");
  if (!is_valid_utf8(data_dir)) return Error("Invalid directory");
  if (!is_valid_utf8(exe)) return Error("Invalid executable path");
  std::string user = CV_TRY(current_user_name(programs.id));
  const bool server = mode != "desktop";
  // A mode other than the two known ones takes the server path without naming the
  // account, so launchd would run it as root; the caller passes only known modes.
  std::string job = launchd_job_text(exe, data_dir, mode == "server" ? std::optional(user) : std::nullopt);

  std::string local_bin = home + "/.local/bin";
  CV_TRY_STATUS(create_dirs(local_bin, 0777));
  std::string command_link = local_bin + "/corvantis";
  // Whatever already has this name is kept, since symlink fails on an existing name.
  if (!exists_no_follow(command_link) && ::symlink(exe.c_str(), command_link.c_str()) != 0)
    return errno_error();

  std::string agents = home + "/Library/LaunchAgents";
  CV_TRY_STATUS(create_dirs(agents, 0777));
  std::string user_job = agents + "/" + kLaunchdLabel + ".plist";
  std::string system_job = programs.launch_daemons_dir + "/" + kLaunchdLabel + ".plist";

  if (!server) {
    if (exists(system_job)) return Error(kSwitchToDesktopMessage);
    return write_file(user_job, job, 0666);
  }
  // shell_quote makes the job text one shell word, and %s prints it without interpreting percent
  // signs or backslashes in it. The && chain stops at the first failing step.
  CV_TRY_STATUS(run_elevated(programs.osascript,
                             "umask 022; " + programs.printf_program + " %s " + shell_quote(job) + " > " +
                                 system_job + " && " + programs.chown + " root:wheel " + system_job +
                                 " && " + programs.chmod + " 644 " + system_job));
  // The per-user job goes only after the script has succeeded, so a declined approval leaves it in
  // place.
  if (exists_no_follow(user_job) && ::unlink(user_job.c_str()) != 0) return errno_error();
  return ok_status();
}

}  // namespace cv
