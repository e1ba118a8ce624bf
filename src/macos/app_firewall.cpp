#include "macos/app_firewall.h"

#include "common/os/host_facts.h"
#include "common/spawn.h"
#include "common/utf8.h"
#include "os/commands.h"
#include "os/environment.h"
#include "os/quoting.h"
#include "store/database.h"
#include "store/settings.h"

namespace cv {
namespace {

constexpr std::string_view kAllowLine = "(Allow incoming connections)";
constexpr std::string_view kBlockLine = "(Block incoming connections)";
constexpr std::string_view kSeparator = " : ";

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The executable's current policy, from the listing.
Result<std::string> current_policy(const AppFirewallSetup& setup, const std::string& exe) {
  SpawnOptions list;
  list.argv = {setup.socketfilterfw, "--listapps"};
  list.env = environment_with({{"LC_ALL", "C"}});
  list.in = StdioSpec::null();
  list.err = StdioSpec::null();
  CommandOutput out = CV_TRY(run_command(list));
  if (out.status != 0) return Error(kCannotReadFirewallText);
  return firewall_policy_in_listing(out.out, exe);
}

}  // namespace

Result<std::string> firewall_policy_in_listing(std::string_view listing, const std::string& executable) {
  const std::string text = utf8_lossy(listing);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the last line would be read forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t sep = line.find(kSeparator);
    // Only the first separator splits the line, so a path that itself holds " : " still matches.
    if (sep == std::string_view::npos || trim(line.substr(sep + kSeparator.size())) != executable) continue;
    // A match on the listing's last line leaves this empty, which ends in the unrecognized-policy
    // error, not in "missing".
    std::string_view next = trim(rest.substr(0, rest.find('\n')));
    if (next == kAllowLine) return std::string("allowed");
    if (next == kBlockLine) return std::string("blocked");
    return Error(kUnrecognizedFirewallPolicyText);
  }
  return std::string("missing");
}

Status set_mac_app_firewall(const AppFirewallSetup& setup, const std::string& data_dir, bool install) {
  std::string exe = setup.executable;
  if (exe.empty()) exe = CV_TRY(os::executable_path());
  if (!is_valid_utf8(exe)) return Error(kUnsupportedExecutablePathText);
  Db db = CV_TRY(open_database(data_dir));
  std::optional<std::string> remembered = CV_TRY(get_setting(db, kMacFirewallOriginalSetting));
  // A release with nothing remembered has nothing to restore: it runs no command at
  // all, so a listing that fails cannot keep a publication from being removed.
  if (!install && !remembered) return {};
  const std::string current = CV_TRY(current_policy(setup, exe));
  const std::string& fw = setup.socketfilterfw;
  const std::string app = shell_quote(exe);

  if (install) {
    // Remembered before any change, so that a release can restore it even when the
    // change below fails.
    if (!remembered) CV_TRY_STATUS(put_setting(db, kMacFirewallOriginalSetting, current));
    if (current == "allowed") return {};
    return run_elevated(setup.osascript, fw + " --add " + app + " && " + fw + " --unblockapp " + app);
  }

  // A rule the user changed meanwhile, or one that was allowed before, stays as it is.
  if (current == "allowed" && *remembered != "allowed") {
    const char* restore = *remembered == "missing" ? " --remove " : " --blockapp ";
    CV_TRY_STATUS(run_elevated(setup.osascript, fw + restore + app));
  }
  return delete_setting(db, kMacFirewallOriginalSetting);
}

}  // namespace cv
