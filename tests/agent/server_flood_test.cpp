// The agent's server under floods of connections that never finish a request (with
// its time-outs shortened): it stays up, times them out, and answers meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent_harness.h"
#include "common/limits.h"
#include "support/connection_flood.h"
#include "support/sanitized.h"

namespace cv::agent::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using cv::test::ConnectionFlood;
using cv::test::FloodKind;

TEST(AgentFlood, StaysUpAndAnswersDuringEachWave) {
  constexpr size_t kWave = 1000;
  // Both ends of every connection live in this process.
  ASSERT_TRUE(cv::test::ensure_descriptors(2 * kWave + 512)) << "the hard descriptor limit is too low";
  Limits saved = limits();
  mutable_limits().http_header_read = 1s;
  mutable_limits().http_body_read = 1s;
  mutable_limits().http_keep_alive_idle = 1s;
  {
    RunningAgent agent(test_config(), {});
    ASSERT_TRUE(agent.listening());
    for (FloodKind kind : {FloodKind::kIdle, FloodKind::kKeptAlive, FloodKind::kUnfinishedHeader,
                           FloodKind::kBodyNeverArrives}) {
      for (int wave = 0; wave < 3; ++wave) {
        SCOPED_TRACE(std::string(cv::test::flood_kind_name(kind)) + " wave " + std::to_string(wave));
        ConnectionFlood flood(agent.port(), kind, kWave, "/health");
        ASSERT_GE(flood.opened(), kWave * 9 / 10);
        std::chrono::milliseconds slowest{0};
        for (auto until = Clock::now() + 1500ms; Clock::now() < until;) {
          auto probe = cv::test::probe_request(agent.port(), "/health");
          ASSERT_EQ(probe.status, 200);
          slowest = std::max(slowest, probe.elapsed);
          std::this_thread::sleep_for(100ms);
        }
        EXPECT_LT(slowest, cv::test::time_bound(1000ms));
        // Every one of the wave is timed out by now (the linger after a refusal
        // included).
        for (auto until = Clock::now() + 3s;
             flood.closed_by_server() < flood.opened() && Clock::now() < until;)
          std::this_thread::sleep_for(50ms);
        EXPECT_EQ(flood.closed_by_server(), flood.opened());
      }
    }
  }
  mutable_limits() = saved;
}

}  // namespace
}  // namespace cv::agent::testing
