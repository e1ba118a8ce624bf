/*
 * Allows incoming connections for one executable and later puts the former policy back, with the
 * settings store carrying that policy between the two calls. Both directions start by reading the
 * store and the current listing, so a failed read changes nothing. Install saves the policy before
 * the elevated command runs, and release deletes it only after the restore succeeded. A failed
 * elevated command therefore leaves the policy stored for another try.
 */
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

// `current` is "allowed", "blocked" or "missing"; `remembered` is empty while no install has
// stored a policy.
struct Policy {
  std::string current;
  std::optional<std::string> remembered;
};

Result<Policy> read_policy(const AppFirewallSetup& setup, const std::string& exe, Db& db) {
  Policy p;
  p.remembered = CV_TRY(get_setting(db, kMacFirewallOriginalSetting));
  SpawnOptions list;
  list.argv = {setup.socketfilterfw, "--listapps"};
  // The C locale keeps the tool's output in the wording the parser compares against.
  list.env = environment_with({{"LC_ALL", "C"}});
  list.in = StdioSpec::null();
  list.err = StdioSpec::null();
  CommandOutput out = CV_TRY(run_command(list));
  if (out.status != 0) return Error(kCannotReadFirewallText);
  p.current = CV_TRY(firewall_policy_in_listing(out.out, exe));
  return p;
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
  Policy policy = CV_TRY(read_policy(setup, exe, db));
  const std::string& fw = setup.socketfilterfw;
  // Quoted because the elevated command is one shell line, where a space in the path would split
  // it.
  const std::string app = shell_quote(exe);

  if (install) {
    // Remembered before any change, so that a release can restore it even when the
    // change below fails.
    if (!policy.remembered) CV_TRY_STATUS(put_setting(db, kMacFirewallOriginalSetting, policy.current));
    // No prompt is needed here, and the stored "allowed" later tells the release to leave the rule
    // alone.
    if (policy.current == "allowed") return {};
    return run_elevated(setup.osascript, fw + " --add " + app + " && " + fw + " --unblockapp " + app);
  }

  if (!policy.remembered) return {};
  // A rule the user changed meanwhile, or one that was allowed before, stays as it is.
  if (policy.current == "allowed" && *policy.remembered != "allowed") {
    const char* restore = *policy.remembered == "missing" ? " --remove " : " --blockapp ";
    CV_TRY_STATUS(run_elevated(setup.osascript, fw + restore + app));
  }
  return delete_setting(db, kMacFirewallOriginalSetting);
}

}  // namespace cv
