// The macOS application firewall through fakes: a socketfilterfw that holds the
// executable's policy in a file and lists it the way macOS does, and an osascript
// that records each administrator script and runs it (or declines).
#include "macos/app_firewall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/limits.h"
#include "host_factory.h"
#include "os/commands.h"
#include "os/quoting.h"
#include "store/database.h"
#include "store/settings.h"
#include "support/fake_program.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

using test::read_file;
using test::write_script;

class AppFirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_database(data_));
    exe_ = dir_.file("Corvantis Local.app/corvantis");
    fw_ = dir_.file("socketfilterfw");
    options_.executable = exe_;
    options_.table.programs.socketfilterfw = fw_;
    options_.table.programs.osascript = dir_.file("osascript");
    set_policy("missing");
    write_script(fw_,
                 "echo \"$* LC_ALL=$LC_ALL\" >> " + dir_.file("fw.log") + "\n"
                 "[ \"$1\" = --listapps ] && [ -e " + dir_.file("list-fails") + " ] && exit 1\n"
                 "state=$(cat " + dir_.file("policy") + ")\n"
                 "case \"$1\" in\n"
                 "--listapps)\n"
                 "  echo 'ALF: total number of apps = 2'\n"
                 "  echo\n"
                 "  echo '1 :  /usr/local/bin/other'\n"
                 "  echo '   (Block incoming connections)'\n"
                 "  [ \"$state\" = missing ] && exit 0\n"
                 "  echo '2 :  " + exe_ + "'\n"
                 "  [ \"$state\" = allowed ] && echo '   (Allow incoming connections)' ||"
                 " echo '   (Block incoming connections)';;\n"
                 "--add) [ \"$state\" = missing ] && echo blocked > " + dir_.file("policy") + ";;\n"
                 "--unblockapp) echo allowed > " + dir_.file("policy") + ";;\n"
                 "--blockapp) echo blocked > " + dir_.file("policy") + ";;\n"
                 "--remove) echo missing > " + dir_.file("policy") + ";;\n"
                 "esac\n"
                 "exit 0\n");
    write_script(options_.table.programs.osascript,
                 "shift 7\nprintf '%s\\n' \"$1\" >> " + dir_.file("elevated.log") + "\n[ -e " +
                     dir_.file("decline") + " ] && exit 1\n[ -e " + dir_.file("hang") +
                     " ] && exec sleep 1000\nexec /bin/sh -c \"$1\"\n");
    mac_ = make_platform(HostKind::kMacos, options_);
  }

  void set_policy(const std::string& p) { std::ofstream(dir_.file("policy")) << p << "\n"; }
  std::string policy() {
    std::string p = read_file(dir_.file("policy"));
    return p.substr(0, p.find('\n'));
  }
  // There are two levels to tell apart: a store that cannot be read fails the test here, while a
  // setting that is absent gives "(unset)".
  std::string remembered() {
    auto v = get_setting(data_, kMacFirewallOriginalSetting);
    EXPECT_TRUE(v);
    return v && *v ? **v : "(unset)";
  }
  // The administrator scripts run since the last call.
  std::string take_elevated() {
    // The log is removed after it is read, so the next call sees new scripts only; with no log the
    // result is empty.
    std::string log = read_file(dir_.file("elevated.log"));
    ::unlink(dir_.file("elevated.log").c_str());
    return log;
  }
  // The newline at the end is the one that the fake osascript's printf adds.
  std::string allow_script() const {
    return fw_ + " --add " + shell_quote(exe_) + " && " + fw_ + " --unblockapp " + shell_quote(exe_) + "\n";
  }
  std::string restore_script(const char* flag) const { return fw_ + " " + flag + " " + shell_quote(exe_) + "\n"; }

  test::TempDir dir_;
  std::string data_ = dir_.path();
  std::string exe_, fw_;
  PlatformOptions options_;
  std::shared_ptr<const Platform> mac_;
};

// The edge cases as sequences of calls from a given starting policy.
TEST_F(AppFirewallTest, InstallRemembersOnceAndReleaseRestores) {
  struct Step {
    bool install;
    const char* user_sets;  // the user changes the policy by hand first ("" : no)
    std::string elevated;   // the administrator scripts the call runs
    const char* remembered_after;
    const char* policy_after;
  };
  struct Case {
    const char* what;
    const char* policy;
    std::vector<Step> steps;
  };
  // A release restores only while the policy is still "allowed". In the last case installing
  // remembers "missing" and allows; the user then blocks by hand, and the release runs no script,
  // leaves "blocked" alone and just forgets the remembered value. Where the policy was "allowed"
  // from the start, neither call needs the administrator.
  const std::vector<Case> cases = {
      {"not listed",
       "missing",
       {{true, "", allow_script(), "missing", "allowed"},
        {false, "", restore_script("--remove"), "(unset)", "missing"}}},
      {"blocked",
       "blocked",
       {{true, "", allow_script(), "blocked", "allowed"},
        {false, "", restore_script("--blockapp"), "(unset)", "blocked"}}},
      {"already allowed",
       "allowed",
       {{true, "", "", "allowed", "allowed"}, {false, "", "", "(unset)", "allowed"}}},
      {"install twice keeps the first policy",
       "missing",
       {{true, "", allow_script(), "missing", "allowed"},
        {true, "", "", "missing", "allowed"},
        {false, "", restore_script("--remove"), "(unset)", "missing"}}},
      {"release without a remembered policy", "allowed", {{false, "", "", "(unset)", "allowed"}}},
      {"blocked by hand before the release",
       "missing",
       {{true, "", allow_script(), "missing", "allowed"}, {false, "blocked", "", "(unset)", "blocked"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one database. They do not disturb one another because each ends with a
    // release, which leaves the remembered policy unset.
    set_policy(c.policy);
    take_elevated();
    int n = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(n++);
      // The change is made behind the platform's back, directly in the fake's state.
      if (*s.user_sets) set_policy(s.user_sets);
      Status done = mac_->set_app_firewall(data_, s.install);
      ASSERT_TRUE(done) << done.error().joined();
      // Taking the log also empties it, so the next step is compared with its own scripts alone.
      EXPECT_EQ(take_elevated(), s.elevated);
      EXPECT_EQ(remembered(), s.remembered_after);
      EXPECT_EQ(policy(), s.policy_after);
    }
  }
  // Every listing ran under the C locale.
  std::string log = read_file(dir_.file("fw.log"));
  EXPECT_NE(log.find("--listapps LC_ALL=C\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("--listapps LC_ALL=\n"), std::string::npos) << log;
}

TEST_F(AppFirewallTest, FailuresChangeNothingBeforeThePolicyIsKnown) {
  // The listing fails: nothing remembered, no script.
  std::ofstream(dir_.file("list-fails")) << "";
  Status unreadable = mac_->set_app_firewall(data_, true);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), kCannotReadFirewallText);
  // Remembering a policy that could not be read would make a later release restore a guess.
  EXPECT_EQ(remembered(), "(unset)");
  EXPECT_EQ(take_elevated(), "");
  ::unlink(dir_.file("list-fails").c_str());

  // The prompt declined: the policy stays remembered for a later release, and a
  // declined restore keeps it too.
  std::ofstream(dir_.file("decline")) << "";
  Status declined = mac_->set_app_firewall(data_, true);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().message(), kAdminApprovalMessage);
  // The policy is stored before the prompt appears, so it is there even though the script was
  // declined and the firewall is unchanged.
  EXPECT_EQ(remembered(), "missing");
  EXPECT_EQ(policy(), "missing");
  // A release asks for approval only when the policy is "allowed", so that state is set by hand to
  // reach the prompt.
  set_policy("allowed");
  Status restore_declined = mac_->set_app_firewall(data_, false);
  ASSERT_FALSE(restore_declined);
  EXPECT_EQ(restore_declined.error().message(), kAdminApprovalMessage);
  // Forgetting the value here would leave a later release with nothing to restore.
  EXPECT_EQ(remembered(), "missing");
  ::unlink(dir_.file("decline").c_str());
  take_elevated();

  // An executable path that is not text is refused before anything runs.
  PlatformOptions bad = options_;
  // The byte 0xff does not occur in valid UTF-8.
  bad.executable = dir_.file("\xff/corvantis");
  Status invalid = make_platform(HostKind::kMacos, bad)->set_app_firewall(data_, true);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), kUnsupportedExecutablePathText);

  // A store that cannot be read: its failure, and no listing.
  ::unlink(dir_.file("fw.log").c_str());
  // The store is read before the firewall is listed. The log was removed just above, so its being
  // empty afterwards shows that the tool was not run.
  Status no_store = mac_->set_app_firewall(dir_.file("no-such-dir"), true);
  EXPECT_FALSE(no_store);
  EXPECT_EQ(read_file(dir_.file("fw.log")), "");
  EXPECT_EQ(take_elevated(), "");
}

// A release with nothing remembered restores nothing, so it runs no command at all:
// not the listing either, whose failure would otherwise fail the release (and keep
// the publication being removed marked `removing`).
TEST_F(AppFirewallTest, ReleaseWithNothingRememberedRunsNoCommand) {
  struct Case {
    const char* what;
    const char* policy;
    bool listing_fails;
  };
  const std::vector<Case> cases = {
      {"the listing fails", "allowed", true},
      {"allowed by someone else", "allowed", false},
      {"not listed", "missing", false},
      {"blocked", "blocked", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_policy(c.policy);
    if (c.listing_fails) std::ofstream(dir_.file("list-fails")) << "";
    ::unlink(dir_.file("fw.log").c_str());
    take_elevated();
    Status released = mac_->set_app_firewall(data_, false);
    ::unlink(dir_.file("list-fails").c_str());
    ASSERT_TRUE(released) << released.error().joined();
    EXPECT_EQ(read_file(dir_.file("fw.log")), "");
    EXPECT_EQ(take_elevated(), "");
    EXPECT_EQ(remembered(), "(unset)");
    EXPECT_EQ(policy(), c.policy);
  }
  // With a policy remembered the listing is needed, and its failure keeps the
  // setting for a later attempt.
  set_policy("missing");
  ASSERT_TRUE(mac_->set_app_firewall(data_, true));
  std::ofstream(dir_.file("list-fails")) << "";
  Status unreadable = mac_->set_app_firewall(data_, false);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), kCannotReadFirewallText);
  EXPECT_EQ(remembered(), "missing");
}

// Nobody answers the administrator prompt: the change fails at the prompt's limit
// (its callers hold change_lock), and the remembered policy stays for the release.
TEST_F(AppFirewallTest, AnUnansweredPromptFailsTheChange) {
  using namespace std::chrono_literals;
  mutable_limits().admin_prompt = 300ms;
  std::ofstream(dir_.file("hang")) << "";
  Status s = mac_->set_app_firewall(data_, true);
  mutable_limits() = Limits{};
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kAdminPromptTimedOutText);
  EXPECT_EQ(take_elevated(), allow_script());
  EXPECT_EQ(remembered(), "missing");
  EXPECT_EQ(policy(), "missing");
}

TEST(FirewallListing, MatchesTheExecutablesEntryAndTheLineAfterIt) {
  const std::string exe = "/Applications/Corvantis.app/corvantis";
  struct Case {
    const char* what;
    std::string listing;
    std::string want;  // a policy, or the error text
  };
  // The policy is the whole trimmed line after the executable's entry, so "(Allow incoming
  // connections) always" is an error and not "allowed". An entry without a readable policy is kept
  // apart from "missing", which would claim that the application is not listed. The path must
  // match to its end: the same path with a "2" added belongs to another application.
  const std::vector<Case> cases = {
      {"allowed between spaces and tabs", "ALF\n3 : " + exe + "\n \t (Allow incoming connections)\t \n",
       "allowed"},
      {"blocked", "1 :  " + exe + "  \n(Block incoming connections)\n", "blocked"},
      {"not listed", "1 : /usr/bin/other\n(Allow incoming connections)\n", "missing"},
      {"a longer path is another application", "1 : " + exe + "2\n(Allow incoming connections)\n", "missing"},
      {"the first entry counts", "1 : " + exe + "\n(Block incoming connections)\n2 : " + exe +
                                     "\n(Allow incoming connections)\n", "blocked"},
      {"no line after the entry", "1 : " + exe, kUnrecognizedFirewallPolicyText},
      {"another line after the entry", "1 : " + exe + "\n(Allow incoming connections) always\n",
       kUnrecognizedFirewallPolicyText},
      {"invalid bytes elsewhere", "\xff\xfe\n1 : " + exe + "\n(Allow incoming connections)\n", "allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> got = firewall_policy_in_listing(c.listing, exe);
    // Policy and error text share one column of the table, so a case that fails where a policy was
    // expected shows its message.
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST(AppFirewallHosts, OnlyMacosHasTheApplicationFirewall) {
  for (HostKind kind : {HostKind::kLinux, HostKind::kWsl}) {
    // The data directory does not exist, and the answer is still the advice about the option and
    // not a storage error.
    Status s = make_platform(kind)->set_app_firewall("/nonexistent", true);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("Turn the firewall option off"), std::string::npos);
  }
}

}  // namespace
}  // namespace cv
