// The one factory: each kind of host gets its own implementation, carrying the table
// it was given.
#include "host_factory.h"

#include <gtest/gtest.h>

#include "platform/linux_platform.h"

namespace cv {
namespace {

TEST(HostFactory, EachKindOfHostGetsItsOwnImplementation) {
  struct Case {
    HostKind kind;
    const char* os;
    bool provisions_runtime;
    bool opens_browser;
  };
  // WSL and plain Linux both report "linux", so only the kind and the runtime support tell them
  // apart.
  const std::vector<Case> cases = {
      {HostKind::kMacos, "macos", true, true},
      {HostKind::kWsl, "linux", true, false},
      {HostKind::kLinux, "linux", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    PlatformOptions options;
    // Paths that differ from the defaults show whether a value came from this table or from one
    // built into the implementation.
    options.table.programs.open = "/fake/open";
    options.table.programs.wsl = "/fake/wsl.exe";
    options.table.releases.lima_x86_64.url = "http://127.0.0.1:9/lima.tar.gz";
    auto platform = make_platform(c.kind, options);
    ASSERT_TRUE(platform);
    EXPECT_EQ(platform->kind(), c.kind);
    EXPECT_STREQ(platform->os_name(), c.os);
    Status supported = platform->runtime_supported();
    EXPECT_EQ(supported.ok(), c.provisions_runtime);
    // The error is read only where a failure is expected, which here is plain Linux alone.
    if (!c.provisions_runtime) {
      EXPECT_EQ(supported.error().message(), kLinuxHostMessage);
    }
    // The macOS opener must be the replaced path, not /usr/bin/open. The other two kinds offer
    // none, although their table holds the same entry.
    EXPECT_EQ(platform->browser_opener(), c.opens_browser ? std::optional<std::string>("/fake/open") : std::nullopt);
    // The table travels with the implementation, untouched.
    EXPECT_EQ(platform->programs().wsl, "/fake/wsl.exe");
    EXPECT_EQ(platform->releases().lima_x86_64.url, "http://127.0.0.1:9/lima.tar.gz");
    // This entry was not replaced above, so it must keep its default.
    EXPECT_EQ(platform->programs().launchctl, "/bin/launchctl");
  }
}

TEST(HostFactory, TheRealTableHoldsTheFixedPaths) {
  // Default-constructed, with nothing replaced. A change to one of these defaults has to be
  // repeated here.
  const ProgramTable table;
  EXPECT_EQ(table.programs.launchctl, "/bin/launchctl");
  EXPECT_EQ(table.programs.osascript, "/usr/bin/osascript");
  EXPECT_EQ(table.programs.socketfilterfw, "/usr/libexec/ApplicationFirewall/socketfilterfw");
  EXPECT_EQ(table.programs.open, "/usr/bin/open");
  EXPECT_EQ(table.programs.sysctl, "/usr/sbin/sysctl");
  EXPECT_EQ(table.programs.systemctl, "/usr/bin/systemctl");
  EXPECT_EQ(table.programs.private_tmp, "/private/tmp");
  EXPECT_EQ(table.releases.lima_x86_64.sha256, "d58bc7d6b8158d638720d8c8fdb17eb58527dfead6a29a5b60f48a35ee4a65a6");
}

TEST(HostFactory, TheHostThisRunsOnIsLinuxHere) {
  // The test machine is a plain Linux host (not WSL): the service would provision
  // nothing and report "linux".
  auto platform = make_host_platform();
  // make_host_platform is given no kind, so the result depends on the machine: on macOS or under
  // WSL this expectation would not hold.
  EXPECT_EQ(platform->kind(), HostKind::kLinux);
  EXPECT_STREQ(platform->os_name(), "linux");
}

}  // namespace
}  // namespace cv
