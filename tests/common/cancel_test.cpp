/*
 * Exercises cancellation tokens: callbacks, parent and child links, awaiting from a coroutine, and
 * the guard that cancels on destruction. A cancel travels from a token down to its descendants and
 * runs the callbacks whose registrations are still held, so the tests keep each registration in a
 * variable for as long as it should count. The threaded tests make the races happen on purpose and
 * then check that a callback ran once, or had ended before its registration was gone. The
 * coroutine tests share a fixture that turns a wait into a future.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "common/runtime.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

TEST(Cancellation, CallbacksRunOnceInRegistrationOrder) {
  CancellationToken t;
  std::vector<int> order;
  // The returned registration has to be kept: dropping it would remove the callback before
  // `cancel()` runs.
  auto a = t.on_cancel([&] { order.push_back(1); });
  auto b = t.on_cancel([&] { order.push_back(2); });
  EXPECT_FALSE(t.cancelled());
  t.cancel();
  t.cancel();
  EXPECT_TRUE(t.cancelled());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Registering on a cancelled token runs the callback at once.
  auto c = t.on_cancel([&] { order.push_back(3); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Cancellation, ChildrenFollowTheirParentButNotTheOtherWay) {
  CancellationToken root;
  CancellationToken child = root.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = root.child();
  int fired = 0;
  auto r = grandchild.on_cancel([&] { ++fired; });

  // Cancelling one child must reach neither its parent nor the other branch, so the count is still
  // 0 when the root is cancelled.
  sibling.cancel();
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(child.cancelled());

  root.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_EQ(fired, 1);

  // A child made after the parent was cancelled starts cancelled.
  CancellationToken late = root.child();
  EXPECT_TRUE(late.cancelled());
  EXPECT_TRUE(late.child().cancelled());
}

TEST(Cancellation, ManyShortLivedChildrenDoNotAccumulate) {
  CancellationToken root;
  // Each child is dropped at once, so the root goes through 100000 links to dead children; the one
  // kept afterwards must still be reached by the cancel.
  for (int i = 0; i < 100000; ++i) (void)root.child();
  CancellationToken kept = root.child();
  root.cancel();
  EXPECT_TRUE(kept.cancelled());
}

TEST(Cancellation, DroppedRegistrationNeverRuns) {
  CancellationToken t;
  // The callbacks add 1, 10 and 100, so the sum tells which of them ran: 100 means only the last,
  // which has by then been moved to another registration.
  int fired = 0;
  {
    auto r = t.on_cancel([&] { ++fired; });
  }
  auto moved_over = t.on_cancel([&] { fired += 10; });
  moved_over = t.on_cancel([&] { fired += 100; });  // drops the +10 registration
  CancellationToken::Registration moved(std::move(moved_over));
  t.cancel();
  EXPECT_EQ(fired, 100);
}

TEST(Cancellation, DroppingARegistrationWaitsForItsRunningCallback) {
  CancellationToken t;
  std::atomic<bool> started{false}, finished{false};
  std::optional<CancellationToken::Registration> reg = t.on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  std::thread canceller([&] { t.cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();  // what the callback uses may be freed once this returns
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Cancellation, CallbackMayDropItsOwnRegistrationAndCancelOthers) {
  CancellationToken a, b;
  std::optional<CancellationToken::Registration> self;
  bool b_fired = false;
  auto rb = b.on_cancel([&] { b_fired = true; });
  self = a.on_cancel([&] {
    // Here the thread that drops the registration is the one running its callback, so waiting for
    // the callback to end would never return.
    self.reset();
    b.cancel();
  });
  a.cancel();
  EXPECT_FALSE(self.has_value());
  EXPECT_TRUE(b_fired);
}

TEST(Cancellation, ConcurrentRegistrationAndCancelRunEachCallbackOnce) {
  for (int round = 0; round < 20; ++round) {
    CancellationToken t;
    constexpr int kThreads = 4, kEach = 200;
    // Sized once and never grown, because atomics can't be moved and the callbacks hold references
    // to the elements. It is declared before `regs`, so the registrations are destroyed first.
    std::vector<std::atomic<int>> counts(kThreads * kEach);
    std::vector<std::thread> threads;
    std::vector<std::vector<CancellationToken::Registration>> regs(kThreads);
    for (int th = 0; th < kThreads; ++th)
      threads.emplace_back([&, th] {
        for (int i = 0; i < kEach; ++i) {
          auto& c = counts[th * kEach + i];
          regs[th].push_back(t.on_cancel([&c] { ++c; }));
        }
      });
    std::thread canceller([&] { t.cancel(); });
    for (auto& th : threads) th.join();
    canceller.join();
    for (auto& c : counts) ASSERT_EQ(c.load(), 1);
  }
}

class WaitFixture : public ::testing::Test {
 protected:
  Runtime rt_{2, 1};

  // The coroutine holds its own copy of the token, so a caller may pass a temporary. The future
  // gives what `cancelled()` says after the wait.
  std::future<bool> start_wait(CancellationToken t) {
    return asio::co_spawn(
        rt_.executor(),
        [t]() -> Task<bool> {
          co_await t.wait();
          co_return t.cancelled();
        },
        asio::use_future);
  }
};

TEST_F(WaitFixture, WaitCompletesWhenCancelledFromAnotherThread) {
  CancellationToken root;
  std::vector<std::future<bool>> waits;
  // Odd waits are on the root itself and even ones on a fresh child that only the waiting
  // coroutine keeps alive.
  for (int i = 0; i < 20; ++i) waits.push_back(start_wait(i % 2 ? root : root.child()));
  std::this_thread::sleep_for(50ms);
  // A zero wait only asks for the state: after 50 ms none may have completed without a cancel.
  for (auto& w : waits) EXPECT_EQ(w.wait_for(0ms), std::future_status::timeout);
  root.cancel();
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
}

TEST_F(WaitFixture, WaitOnACancelledTokenCompletesAtOnce) {
  CancellationToken t;
  t.cancel();
  auto w = start_wait(t);
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(w.get());
}

TEST(DropGuard, CancelsWhenDroppedUnlessDisarmed) {
  CancellationToken t1, t2, t3;
  { DropGuard g(t1); }
  EXPECT_TRUE(t1.cancelled());
  {
    DropGuard g(t2);
    g.disarm();
  }
  EXPECT_FALSE(t2.cancelled());

  // Moving hands the duty over: the moved-from guard cancels nothing.
  std::optional<DropGuard> outer;
  {
    DropGuard g(t3);
    outer.emplace(std::move(g));
  }
  EXPECT_FALSE(t3.cancelled());
  outer.reset();
  EXPECT_TRUE(t3.cancelled());

  // Assigning over an armed guard drops its old token.
  CancellationToken old_t, new_t;
  DropGuard a(old_t);
  // The temporary guard is destroyed at the end of this statement; having been moved from, it must
  // not cancel `new_t`.
  a = DropGuard(new_t);
  EXPECT_TRUE(old_t.cancelled());
  EXPECT_FALSE(new_t.cancelled());
  EXPECT_FALSE(a.token().cancelled());
}

}  // namespace
}  // namespace cv
