// Name resolution that never answers, in network and mount namespaces of the test's
// own (see support/stalled_resolver.h): a gateway socket and an account-service
// request end at their limit, or at once when aborted, in this process with shortened
// limits; through the real service a rule is removed at once while its session waits
// on the resolver, and a listen attempt ends after the real 6 s.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <boost/url/parse.hpp>

#include "common/limits.h"
#include "proxy/flow.h"
#include "proxy/gateway_socket.h"
#include "proxy/origin.h"
#include "proxy/plan.h"
#include "proxy/session.h"
#include "support/await_task.h"
#include "support/eventually.h"
#include "support/proxy_fixture.h"
#include "support/stalled_resolver.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

auto* const kResolver = static_cast<test::StalledResolver*>(
    ::testing::AddGlobalTestEnvironment(new test::StalledResolver));

// Cancels `token` after `delay`, from a thread of its own.
class CancelLater {
 public:
  CancelLater(CancellationToken token, std::chrono::milliseconds delay)
      : thread_([token, delay] {
          std::this_thread::sleep_for(delay);
          token.cancel();
        }) {}
  ~CancelLater() { thread_.join(); }

 private:
  std::thread thread_;
};

class StalledResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = limits(); }
  void TearDown() override {
    mutable_limits() = saved_;
    ::unsetenv(kProxyOriginVariable);
  }

  Result<std::shared_ptr<GatewaySocket>> connect(const std::string& gateway,
                                                 CancellationToken cancel) {
    auto parsed = boost::urls::parse_absolute_uri(gateway);
    EXPECT_TRUE(parsed.has_value());
    auto task = [](boost::urls::url gw, CancellationToken c)
        -> Task<std::optional<Result<std::shared_ptr<GatewaySocket>>>> {
      co_return co_await connect_gateway_socket(std::move(gw), kFlowPath, std::string(64, 'c'), c);
    };
    auto fut = asio::co_spawn(asio::make_strand(rt_.io()),
                              task(boost::urls::url(*parsed), std::move(cancel)), asio::use_future);
    return std::move(*fut.get());
  }

  Limits saved_;
  Runtime rt_;
};

TEST_F(StalledResolverTest, AGatewaySocketEndsAtItsLimitOrAtOnceWhenAborted) {
  mutable_limits().proxy_gateway_connect = 1000ms;
  const size_t before = kResolver->queries();
  auto began = Clock::now();
  auto timed_out = connect("http://relay.stalled.test:9000/", CancellationToken());
  auto took = Clock::now() - began;
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message(), kDeadlineText);
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 1600ms);
  EXPECT_GT(kResolver->queries(), before);  // the resolver was asked, and kept silent

  mutable_limits().proxy_gateway_connect = 6000ms;
  CancellationToken abort;
  began = Clock::now();
  Result<std::shared_ptr<GatewaySocket>> aborted = Error("not run");
  {
    CancelLater later(abort, 200ms);
    aborted = connect("http://relay.stalled.test:9000/", abort);
  }
  took = Clock::now() - began;
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error().message(), kConnectCancelledText);
  EXPECT_LT(took, 600ms);
}

TEST_F(StalledResolverTest, AnAccountRequestEndsAtItsLimitOrAtOnceWhenAborted) {
  mutable_limits().proxy_request = 1000ms;
  ::setenv(kProxyOriginVariable, "http://localhost:9/", 1);
  test::TempDir dir;
  AppState state = make_app_state(rt_.executor());
  state.setup().data_dir = dir.path();
  const std::string key(64, 'a');

  auto began = Clock::now();
  auto timed_out = test::await_task(rt_, fetch_proxy_plan(state, key));
  auto took = Clock::now() - began;
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message(), kProxyUnreachableText);
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 1600ms);

  mutable_limits().proxy_request = 6000ms;
  CancellationToken abort;
  began = Clock::now();
  Result<FetchedPlan> aborted = Error("not run");
  {
    CancelLater later(abort, 200ms);
    aborted = test::await_task(rt_, fetch_proxy_plan(state, key, abort));
  }
  took = Clock::now() - began;
  EXPECT_FALSE(aborted.ok());
  EXPECT_LT(took, 600ms);
}

// Through the real service and its real limits. (Removing a rule took 19 s here, and
// the first attempt ended after 20 s, while the resolver's own time-outs ran.)
TEST_F(StalledResolverTest, ThroughTheServiceARuleGoesAtOnceAndAnAttemptEndsAfterSixSeconds) {
  auto p = test::ProxyService::start();
  ASSERT_TRUE(p);
  p->account.set_gateway("http://localhost:9/");
  ASSERT_FALSE(p->pair().empty());
  auto began = Clock::now();
  ASSERT_EQ(p->post("/api/proxy", R"({"target":41000,"protocol":"tcp"})").status, 200);
  ASSERT_EQ(p->post("/api/proxy", R"({"target":41001,"protocol":"tcp"})").status, 200);
  std::this_thread::sleep_for(500ms);

  auto removing = Clock::now();
  auto removed = p->post("/api/proxy/1/remove");
  EXPECT_EQ(removed.body, R"({"ok":true})");
  EXPECT_LT(Clock::now() - removing, 1000ms);

  Json status;
  EXPECT_TRUE(test::eventually(
      [&] {
        Json rules = test::ProxyService::json(p->get("/api/proxy"))["rules"];
        status = rules.size() == 1 ? rules[0]["status"] : Json(nullptr);
        return status.is_object() && status["state"] != "Connecting";
      },
      10s, 50ms));
  auto ended = Clock::now() - began;
  EXPECT_EQ(status["state"], std::string(kOfflinePrefix) + kDeadlineText);
  EXPECT_GE(ended, 5900ms);
  EXPECT_LT(ended, 7500ms);
}

}  // namespace
}  // namespace cv
