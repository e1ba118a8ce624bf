// Plan requests against a scripted account service that misbehaves, in this process
// on a real runtime: replies larger than the body limit, a compressed reply nobody
// asked for, an account service so slow that 32 listen sessions wait on it at once,
// and replies that arrive after the request was given up on (an aborted session, a
// disconnect, a newer plan). Limits are shortened here; the account routes' test
// keeps the real 6 s with the real service.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/limits.h"
#include "common/spawn.h"
#include "proxy/origin.h"
#include "proxy/plan.h"
#include "proxy/session.h"
#include "store/database.h"
#include "support/await_task.h"
#include "support/eventually.h"
#include "support/scripted_http_server.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::ScriptedRequest;
using test::ScriptedResponse;

const std::string kKey(64, 'a');

ScriptedResponse plan_reply(const std::string& account) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"account":")" + account + R"(","connection":"conn-1"})";
  return r;
}

// A JSON plan of exactly `size` bytes (its account label pads it).
std::string plan_of_size(size_t size) {
  const std::string head = R"({"connection":"conn-1","account":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// Peak resident size of this process, in bytes.
size_t peak_resident() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

class AccountClientTest : public ::testing::Test {
 protected:
  AccountClientTest()
      : account_([this](const ScriptedRequest& r) { return answer(r); }, 0,
                 test::ScriptedHttpServer::Serving::kConcurrent) {}

  void SetUp() override {
    saved_ = limits();
    mutable_limits().proxy_retry_pause = 300ms;
    ::setenv(kProxyOriginVariable, account_.url("/").c_str(), 1);
    state_.setup().data_dir = dir_.path();
    ASSERT_TRUE(init_database(dir_.path()).ok());
    test::set_setting(dir_.path(), "proxy-binding", "conn-1");
    script([](const ScriptedRequest&) { return plan_reply("a"); });
  }
  void TearDown() override {
    for (uint8_t slot : started_) stop(slot);
    ::unsetenv(kProxyOriginVariable);
    mutable_limits() = saved_;
  }

  void script(std::function<ScriptedResponse(const ScriptedRequest&)> fn) {
    std::lock_guard lock(mu_);
    script_ = std::move(fn);
  }
  ScriptedResponse answer(const ScriptedRequest& r) {
    std::function<ScriptedResponse(const ScriptedRequest&)> fn;
    {
      std::lock_guard lock(mu_);
      fn = script_;
    }
    return fn(r);
  }

  Result<FetchedPlan> fetch(CancellationToken cancel = CancellationToken()) {
    return test::await_task(rt_, fetch_proxy_plan(state_, kKey, std::move(cancel)));
  }
  // A plan request left running; get() waits for its result.
  std::future<std::optional<Result<FetchedPlan>>> fetch_later() {
    auto wrapped = [](Task<Result<FetchedPlan>> t) -> Task<std::optional<Result<FetchedPlan>>> {
      co_return co_await std::move(t);
    };
    return asio::co_spawn(rt_.executor(), wrapped(fetch_proxy_plan(state_, kKey)), asio::use_future);
  }
  std::optional<Json> shown_plan() {
    std::lock_guard lock(state_.relay_plan->mu);
    return state_.relay_plan->plan;
  }

  void start(uint8_t slot) {
    Resource resource;
    resource.target = static_cast<uint16_t>(40000 + slot);
    resource.protocol = "tcp";
    test::await_task(rt_, start_proxy_session(state_, slot, resource, kKey));
    started_.push_back(slot);
  }
  // What removing the rule does: take the entry out, abort and await its task.
  void stop(uint8_t slot) {
    test::await_task(rt_, end_proxy_session(state_, slot));
    std::erase(started_, slot);
  }

  Limits saved_;
  Runtime rt_;
  test::TempDir dir_;
  AppState state_ = make_app_state(rt_.executor());
  std::mutex mu_;
  std::function<ScriptedResponse(const ScriptedRequest&)> script_;
  test::ScriptedHttpServer account_;
  std::vector<uint8_t> started_;
};

TEST_F(AccountClientTest, RepliesAboveTheBodyLimitAreNoAnswer) {
  const size_t cap = limits().proxy_reply_body;
  auto generated = [](size_t total) {
    auto left = std::make_shared<size_t>(total);
    return [left](std::string& chunk) {
      if (*left == 0) return false;
      size_t n = std::min<size_t>(*left, 64 * 1024);
      chunk.assign(n, ' ');
      *left -= n;
      return true;
    };
  };
  struct Case {
    const char* name;
    ScriptedResponse reply;
    bool accepted;
  };
  ScriptedResponse at_cap = plan_reply("");
  at_cap.body = plan_of_size(cap);
  ScriptedResponse over_cap = plan_reply("");
  over_cap.body = plan_of_size(cap + 1);
  ScriptedResponse announced = plan_reply("");
  announced.body.clear();
  announced.content_length = 64ull << 30;  // 64 GiB announced, nothing sent
  ScriptedResponse chunked = plan_reply("");
  chunked.body.clear();
  chunked.chunked = true;
  chunked.generate = generated(64ull << 20);
  const std::vector<Case> cases = {
      {"exactly at the limit", at_cap, true},
      {"one byte more", over_cap, false},
      {"an announced length far above", announced, false},
      {"chunked, 64 MiB", chunked, false},
  };
  const size_t before = peak_resident();
  for (const Case& c : cases) {
    script([&](const ScriptedRequest&) { return c.reply; });
    auto fetched = fetch();
    if (c.accepted) {
      ASSERT_TRUE(fetched.ok()) << c.name << ": " << fetched.error().message();
      EXPECT_EQ(fetched->plan.connection, "conn-1") << c.name;
    } else {
      ASSERT_FALSE(fetched.ok()) << c.name;
      EXPECT_EQ(fetched.error().message(), kProxyUnreachableText) << c.name;
    }
  }
  // Nothing above the limit was ever held.
  EXPECT_LT(peak_resident() - before, 32u << 20);
}

// A reply compressed although no compression was asked for is not inflated: 256 MiB
// of zeros in 260 KB of gzip stay 260 KB of bytes that are not a plan.
TEST_F(AccountClientTest, ACompressedReplyIsNotInflated) {
  SpawnOptions gzip;
  gzip.argv = {"/usr/bin/python3", "-c",
               "import gzip, sys; sys.stdout.buffer.write(gzip.compress(bytes(1 << 28), 9))"};
  auto made = run_command(gzip, {}, std::chrono::seconds(60));
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_EQ(made->status, 0) << made->err;
  ASSERT_LT(made->out.size(), limits().proxy_reply_body);
  ScriptedResponse bomb = plan_reply("");
  bomb.headers.emplace_back("Content-Encoding", "gzip");
  bomb.body = made->out;
  script([&](const ScriptedRequest&) { return bomb; });

  const size_t before = peak_resident();
  auto fetched = fetch();
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().message(), parse_plan(bomb.body).error().message());
  EXPECT_LT(peak_resident() - before, 64u << 20);
  auto sent = account_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("accept-encoding"), "");
  EXPECT_EQ(sent[0].header("te"), "");
  EXPECT_EQ(sent[0].header("user-agent"), "");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + kKey);
  EXPECT_EQ(sent[0].header("content-length"), "0");
}

// 32 sessions each waiting on an account service that answers after the limit: a
// further plan request still gets its whole limit and no more (on a shared pool of
// a few threads it waited behind all of them).
TEST_F(AccountClientTest, ThirtyTwoStalledSessionsLeaveEachRequestItsLimit) {
  mutable_limits().proxy_request = 1000ms;
  script([](const ScriptedRequest&) {
    ScriptedResponse late = plan_reply("late");
    late.delay_before_headers = 1500ms;
    return late;
  });
  for (uint8_t slot = 0; slot < 32; ++slot) start(slot);
  ASSERT_TRUE(test::eventually([&] { return account_.request_count() >= 32; }));
  auto began = std::chrono::steady_clock::now();
  auto fetched = fetch();
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().message(), kProxyUnreachableText);
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_FALSE(shown_plan().has_value());
}

// An aborted session's request ends with it: the removal does not wait for the
// reply, and a reply that would have come after the disconnect cleared the plan
// changes nothing.
TEST_F(AccountClientTest, AReplyAfterAnAbortOrADisconnectChangesNothing) {
  mutable_limits().proxy_request = 3000ms;
  script([](const ScriptedRequest&) {
    ScriptedResponse late = plan_reply("late");
    late.delay_before_headers = 800ms;
    return late;
  });
  start(0);
  ASSERT_TRUE(test::eventually([&] { return account_.request_count() >= 1; }));
  auto began = std::chrono::steady_clock::now();
  stop(0);  // as the disconnect removes every rule
  EXPECT_LT(std::chrono::steady_clock::now() - began, 300ms);
  clear_relay_plan(state_);
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(shown_plan().has_value());

  // The same for a plan request cancelled on its own.
  CancellationToken cancel;
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  began = std::chrono::steady_clock::now();
  auto fetched = fetch(cancel);
  canceller.join();
  EXPECT_FALSE(fetched.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 400ms);
  std::this_thread::sleep_for(900ms);
  EXPECT_FALSE(shown_plan().has_value());
}

// Replies land in any order; the plan shown is that of the request started last, and
// a clearing drops every request started before it.
TEST_F(AccountClientTest, ALateReplyNeverReplacesANewerPlan) {
  script([](const ScriptedRequest&) {
    ScriptedResponse reply = plan_reply("older");
    reply.delay_before_headers = 700ms;
    return reply;
  });
  auto older = fetch_later();
  ASSERT_TRUE(test::eventually([&] { return account_.request_count() >= 1; }));
  script([](const ScriptedRequest&) { return plan_reply("newer"); });
  ASSERT_TRUE(fetch().ok());
  EXPECT_EQ(shown_plan().value()["account"], "newer");
  ASSERT_TRUE(older.get()->ok());  // it succeeded, later
  EXPECT_EQ(shown_plan().value()["account"], "newer");

  script([](const ScriptedRequest&) {
    ScriptedResponse reply = plan_reply("before the clearing");
    reply.delay_before_headers = 500ms;
    return reply;
  });
  auto cleared = fetch_later();
  ASSERT_TRUE(test::eventually([&] { return account_.request_count() >= 3; }));
  clear_relay_plan(state_);
  ASSERT_TRUE(cleared.get()->ok());
  EXPECT_FALSE(shown_plan().has_value());
  // A request started after the clearing is shown again.
  script([](const ScriptedRequest&) { return plan_reply("after"); });
  ASSERT_TRUE(fetch().ok());
  EXPECT_EQ(shown_plan().value()["account"], "after");
}

}  // namespace
}  // namespace cv
