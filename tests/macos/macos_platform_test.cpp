// The macOS implementation on this Linux machine: every program it runs comes from
// the table it was built with, so fakes stand in for id, osascript, chown and sysctl.
#include "macos/macos_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "host_factory.h"
#include "support/fake_program.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

using test::read_file;
using test::write_script;

class MacosPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    ::unsetenv("CORVANTIS_LOCAL_TRANSIENT");
    ::mkdir(dir_.file("home").c_str(), 0700);
    ::mkdir(dir_.file("daemons").c_str(), 0755);
    ::setenv("HOME", dir_.file("home").c_str(), 1);
    ProgramPaths& p = options_.table.programs;
    p.id = dir_.file("id");
    p.osascript = dir_.file("osascript");
    p.chown = dir_.file("chown");
    p.sysctl = dir_.file("sysctl");
    p.launch_daemons_dir = dir_.file("daemons");
    write_script(p.id, "echo alice\n");
    // Records the elevated script, then runs it as "do shell script" would.
    write_script(p.osascript, "shift 7\nprintf %s \"$1\" > " + dir_.file("elevated") + "\nexec /bin/sh -c \"$1\"\n");
    write_script(p.chown, "echo \"$@\" >> " + dir_.file("chown.log") + "\n");
    write_script(p.sysctl, "printf '%s\\n' \"$*\" > " + dir_.file("sysctl.args") + "\necho 1\n");
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }

  test::TempDir dir_;
  PlatformOptions options_;
  std::optional<std::string> saved_home_;
};

TEST_F(MacosPlatformTest, ServerStartupRunsTheTablesProgramsWithApproval) {
  auto mac = make_platform(HostKind::kMacos, options_);
  const std::string data = dir_.file("data");
  ASSERT_TRUE(mac->register_startup(data, "server").ok());
  const std::string job = dir_.file("daemons") + "/dev.corvantis.local.plist";
  EXPECT_NE(read_file(job).find("<key>UserName</key><string>alice</string>"), std::string::npos) << read_file(job);
  EXPECT_EQ(read_file(dir_.file("chown.log")), "root:wheel " + job + "\n");
  EXPECT_EQ(read_file(dir_.file("elevated")).rfind("umask 022; /usr/bin/printf %s ", 0), 0u);
}

TEST_F(MacosPlatformTest, HostFactsComeFromTheTablesSysctl) {
  auto mac = make_platform(HostKind::kMacos, options_);
  EXPECT_EQ(mac->virtualization(), true);
  EXPECT_EQ(read_file(dir_.file("sysctl.args")), "-n kern.hv_support\n");
  EXPECT_STREQ(mac->os_name(), "macos");
}

TEST_F(MacosPlatformTest, OtherHostsRegisterNothingHere) {
  // Linux registers through its root helper, Windows only records the mode: neither
  // runs a program of the table from the preparation.
  for (HostKind kind : {HostKind::kLinux, HostKind::kWsl}) {
    ASSERT_TRUE(make_platform(kind, options_)->register_startup(dir_.file("data"), "server").ok());
    EXPECT_EQ(read_file(dir_.file("elevated")), "");
    EXPECT_EQ(::access(dir_.file("chown.log").c_str(), F_OK), -1);
  }
}

}  // namespace
}  // namespace cv
