// The host report's figures that a test can steer in process: the recommended
// memory and the virtualization query through the program table.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "machine_report.h"
#include "host_factory.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

TEST(MachineReport, RecommendedMemory) {
  struct Case {
    uint64_t total_mib;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {0, 1024}, {2048, 1024}, {3072, 1024}, {3075, 1025}, {12288, 4096}, {24576, 8192}, {65536, 8192},
  };
  for (const auto& c : cases) EXPECT_EQ(recommended_memory_mib(c.total_mib), c.want) << c.total_mib;
}

TEST(MachineReport, VirtualizationFromTheSysctlQuery) {
  test::TempDir dir;
  struct Case {
    std::string script;  // "" : no program at the path
    JsonMap want;
  };
  const std::vector<Case> cases = {
      {"#!/bin/sh\n[ \"$1 $2\" = '-n kern.hv_support' ] && echo 1\n", true},
      {"#!/bin/sh\necho 0\n", false},
      {"#!/bin/sh\necho 10\n", true},
      {"#!/bin/sh\nexit 3\n", false},  // empty output; the status is not looked at
      {"#!/bin/sh\necho 1; exit 1\n", true},
      {"", nullptr},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = dir.file("sysctl" + std::to_string(i++));
    if (!c.script.empty()) {
      std::ofstream(path) << c.script;
      chmod(path.c_str(), 0755);
    }
    PlatformOptions options;
    options.table.programs.sysctl = path;
    EXPECT_EQ(make_platform(HostKind::kMacos, options)->virtualization(), c.want) << c.script;
  }
}

TEST(MachineReport, FiguresOfThisHost) {
  test::TempDir dir;
  JsonMap m = machine_report(dir.path(), *make_platform(HostKind::kLinux));
  EXPECT_EQ(m["data"], dir.path());
  EXPECT_EQ(m["os"], "linux");
  EXPECT_GT(m["memory"].get<uint64_t>(), 0u);
  EXPECT_GE(m["cores"].get<uint64_t>(), 1u);
  EXPECT_EQ(to_compact(m).find("\"arch\""), 1u) << "keys in byte order";
}

}  // namespace
}  // namespace cv
