// The running service under floods of connections that never finish a request: it
// stays up, times every one of them out, and answers a normal request meanwhile.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "support/connection_flood.h"
#include "support/sanitized.h"
#include "support/service_fixture.h"

namespace cv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct FloodCase {
  const char* name;
  FloodKind kind;
  size_t count;
  // How long a wave is held: past the service's own time-out for that state (10 s
  // for a header or a body, 15 s for a kept-alive connection), so that every
  // connection of the wave is timed out while the next requests are served.
  std::chrono::seconds hold;
  int waves;
  // The service's soft and hard descriptor limits at its start (0: inherited).
  rlim_t soft = 0, hard = 0;
  // Whether every connection of a wave must have been closed by the end of it.
  bool all_timed_out = true;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class ServeFloodTest : public ::testing::TestWithParam<FloodCase> {};

TEST_P(ServeFloodTest, StaysUpAndAnswersDuringEachWave) {
  const FloodCase& c = GetParam();
  ASSERT_TRUE(ensure_descriptors(c.count + 256)) << "the hard descriptor limit is too low";
  if (c.hard) {
    // The service inherits these limits and raises its soft limit itself; this
    // process goes back to what it needs for the wave afterwards.
    rlimit start{c.soft, c.hard};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);
  }
  auto svc = Service::start();
  if (c.hard) {
    // Lowering the hard limit cannot be undone without privileges; what is left is
    // plenty for the wave.
    rlimit after{c.hard, c.hard};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &after), 0);
  }
  ASSERT_TRUE(svc);

  for (int wave = 0; wave < c.waves; ++wave) {
    ConnectionFlood flood(svc->port(), c.kind, c.count, "/api/overview");
    ASSERT_GE(flood.opened(), c.count * 9 / 10) << "wave " << wave;
    std::chrono::milliseconds slowest{0};
    int probes = 0;
    for (auto until = Clock::now() + c.hold; Clock::now() < until; ++probes) {
      ProbeResult probe = probe_request(svc->port(), "/api/overview");
      ASSERT_EQ(probe.status, 200) << "wave " << wave << " probe " << probes << " after "
                                   << probe.elapsed.count() << " ms\n"
                                   << svc->stderr_text();
      slowest = std::max(slowest, probe.elapsed);
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_LT(slowest, time_bound(1000ms)) << "wave " << wave;
    ASSERT_TRUE(svc->running()) << svc->stderr_text();
    if (c.all_timed_out) {
      EXPECT_EQ(flood.closed_by_server(), flood.opened()) << "wave " << wave;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waves, ServeFloodTest,
    ::testing::Values(FloodCase{"idle", FloodKind::kIdle, 1000, 12s, 2},
                      FloodCase{"kept_alive", FloodKind::kKeptAlive, 1000, 17s, 2},
                      FloodCase{"unfinished_header", FloodKind::kUnfinishedHeader, 1000, 12s, 2},
                      FloodCase{"body_never_arrives", FloodKind::kBodyNeverArrives, 1000, 12s, 2},
                      // Past the cap of 1,024 the longest waiters make room.
                      FloodCase{"idle_past_the_cap", FloodKind::kIdle, 2000, 4s, 1, 0, 0, false},
                      // The service starts at the usual soft limit and raises it.
                      FloodCase{"idle_at_soft_1024", FloodKind::kIdle, 1100, 4s, 1, 1024, 8192,
                                false}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cv::test
