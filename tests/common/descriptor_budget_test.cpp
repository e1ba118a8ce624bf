// The one descriptor budget: relayed and transported connections take from its
// shared part, which always leaves the dashboard's floor; dashboard connections may
// take all of it; leases give back what they took exactly once.
#include "common/descriptor_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/limits.h"

namespace cv {
namespace {

TEST(DescriptorBudgetTest, SharedTakesLeaveTheDashboardItsFloor) {
  enum Kind { kShared, kDashboard, kGiveBack, kAnyway };
  struct Step {
    Kind kind;
    size_t n;
    bool taken;      // for the takes: whether it succeeded
    size_t in_use;   // after the step
  };
  struct Case {
    const char* name;
    size_t capacity, floor;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"shared up to capacity less floor",
       10, 4,
       {{kShared, 6, true, 6}, {kShared, 1, false, 6}, {kDashboard, 4, true, 10},
        {kDashboard, 1, false, 10}, {kGiveBack, 4, true, 6}, {kShared, 1, false, 6},
        {kGiveBack, 1, true, 5}, {kShared, 1, true, 6}}},
      {"a take that does not fit takes nothing",
       10, 4,
       {{kShared, 5, true, 5}, {kShared, 2, false, 5}, {kShared, 1, true, 6},
        {kDashboard, 5, false, 6}, {kDashboard, 4, true, 10}}},
      {"the dashboard's own use counts against the shared part too",
       10, 4,
       {{kDashboard, 7, true, 7}, {kShared, 1, false, 7}, {kDashboard, 3, true, 10}}},
      {"a floor above the capacity leaves nothing shared",
       3, 8,
       {{kShared, 1, false, 0}, {kDashboard, 3, true, 3}, {kDashboard, 1, false, 3}}},
      {"taken anyway goes past the capacity and shuts every take out",
       4, 1,
       {{kDashboard, 4, true, 4}, {kAnyway, 1, true, 5}, {kDashboard, 1, false, 5},
        {kShared, 1, false, 5}, {kGiveBack, 2, true, 3}, {kDashboard, 1, true, 4}}},
  };
  for (const auto& c : cases) {
    DescriptorBudget budget(c.capacity, c.floor);
    EXPECT_EQ(budget.capacity(), c.capacity) << c.name;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      bool taken = true;
      switch (s.kind) {
        case kShared: taken = budget.take_shared(s.n); break;
        case kDashboard: taken = budget.take_dashboard(s.n); break;
        case kGiveBack: budget.give_back(s.n); break;
        case kAnyway: budget.take_anyway(s.n); break;
      }
      EXPECT_EQ(taken, s.taken) << c.name << ", step " << i;
      EXPECT_EQ(budget.in_use(), s.in_use) << c.name << ", step " << i;
    }
  }
}

TEST(DescriptorBudgetTest, LeasesGiveBackExactlyOnce) {
  DescriptorBudget budget(6, 2);
  {
    DescriptorLease a = DescriptorLease::shared(2, budget);
    ASSERT_TRUE(a);
    DescriptorLease b = DescriptorLease::shared(2, budget);
    ASSERT_TRUE(b);
    EXPECT_EQ(budget.in_use(), 4u);
    DescriptorLease refused = DescriptorLease::shared(1, budget);
    EXPECT_FALSE(refused);
    EXPECT_EQ(budget.in_use(), 4u);

    DescriptorLease moved(std::move(a));
    EXPECT_TRUE(moved);
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from lease is empty
    EXPECT_EQ(budget.in_use(), 4u);
    // Assigning over a held lease gives the old one back first.
    moved = std::move(b);
    EXPECT_EQ(budget.in_use(), 2u);
    moved = DescriptorLease();
    EXPECT_EQ(budget.in_use(), 0u);
    DescriptorLease again = DescriptorLease::shared(4, budget);
    EXPECT_TRUE(again);
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

// Takes from many threads at once never go past the shared part, and every lease
// comes back.
TEST(DescriptorBudgetTest, ConcurrentTakesStayWithinTheSharedPart) {
  DescriptorBudget budget(100, 20);
  std::atomic<size_t> peak{0};
  std::atomic<int> refusals{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::vector<DescriptorLease> held;
      for (int i = 0; i < 20'000; ++i) {
        if (i % 3 == 2 && !held.empty()) {
          held.pop_back();
          continue;
        }
        DescriptorLease lease = DescriptorLease::shared(1 + i % 2, budget);
        if (!lease) {
          ++refusals;
          held.clear();
          continue;
        }
        held.push_back(std::move(lease));
        size_t now = budget.in_use();
        size_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 80u);
  EXPECT_GT(refusals.load(), 0);  // the threads did press against the limit
  EXPECT_EQ(budget.in_use(), 0u);
}

// The process's budget: unbounded until the service sets it from its descriptor
// limit; then the limit less the reserve, of which the floor is the dashboard's.
TEST(DescriptorBudgetTest, TheProcessBudgetFollowsTheDescriptorLimit) {
  const Limits& lim = limits();
  EXPECT_TRUE(descriptor_budget().take_shared(1'000'000));
  descriptor_budget().give_back(1'000'000);

  configure_descriptor_budget(4096);
  DescriptorBudget& budget = descriptor_budget();
  EXPECT_EQ(budget.capacity(), 4096 - lim.http_descriptor_reserve);
  const size_t shared = budget.capacity() - lim.descriptor_dashboard_floor;
  EXPECT_TRUE(budget.take_shared(shared));
  EXPECT_FALSE(budget.take_shared(1));
  EXPECT_TRUE(budget.take_dashboard(lim.descriptor_dashboard_floor));
  EXPECT_FALSE(budget.take_dashboard(1));
  budget.give_back(shared + lim.descriptor_dashboard_floor);
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace cv
