// The macOS application firewall rule of the service's executable: one rule for
// every publication that asks for a host rule. The policy found before the first
// change is remembered in setting `mac-firewall-original` ("allowed", "blocked" or
// "missing"), so that the release can restore it, also after a restart.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace cv {

inline constexpr const char* kMacFirewallOriginalSetting = "mac-firewall-original";
inline constexpr const char* kUnsupportedExecutablePathText = "Unsupported executable path";
inline constexpr const char* kCannotReadFirewallText = "Cannot read the macOS firewall rules";
inline constexpr const char* kUnrecognizedFirewallPolicyText = "Unrecognized macOS firewall policy";

// The programs and the application the rule is about.
struct AppFirewallSetup {
  std::string socketfilterfw;
  std::string osascript;
  std::string executable;  // "" : the running executable
};

// The executable's policy in socketfilterfw's "--listapps" output: at the first line
// whose text after its first " : " is (trimmed) exactly `executable`, the next line
// (trimmed) must be "(Allow incoming connections)" ("allowed") or "(Block incoming
// connections)" ("blocked"), else kUnrecognizedFirewallPolicyText; no such line gives
// "missing". Invalid UTF-8 is replaced first.
Result<std::string> firewall_policy_in_listing(std::string_view listing, const std::string& executable);

// Install: remembers the current policy unless one is remembered already, then
// (unless already allowed) adds and unblocks the executable with administrator
// approval. Release: with a remembered policy, restores it when the rule is still
// allowed and was not before ("--remove" for "missing", "--blockapp" otherwise),
// then forgets it; without one no command runs at all (not even the listing).
// Nothing changes before the policy was read. Blocking (programs, the store, a prompt).
Status set_mac_app_firewall(const AppFirewallSetup& setup, const std::string& data_dir, bool install);

}  // namespace cv
