/*
 * Counts descriptors in one atomic total that shared and dashboard takers check against different
 * ceilings. Takes reserve before use, and each must be matched by an equal give_back. The
 * process-wide budget is an unbounded stand-by until configuration publishes the real one.
 */
#include "common/descriptor_budget.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/limits.h"

namespace cv {

// The floor is clamped so that `capacity_ - dashboard_floor_` cannot wrap.
DescriptorBudget::DescriptorBudget(size_t capacity, size_t dashboard_floor)
    : capacity_(capacity), dashboard_floor_(std::min(dashboard_floor, capacity)) {}

bool DescriptorBudget::take_within(size_t n, size_t limit) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Usage may already exceed this limit, so that is tested before subtracting. With capacity
    // 100, floor 20 and 85 used, a shared take sees 85 > 80 and fails, while a dashboard take of
    // 15 fits.
    if (used > limit || limit - used < n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

bool DescriptorBudget::take_shared(size_t n) { return take_within(n, capacity_ - dashboard_floor_); }

bool DescriptorBudget::take_dashboard(size_t n) { return take_within(n, capacity_); }

void DescriptorBudget::take_anyway(size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }

void DescriptorBudget::give_back(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

namespace {
std::atomic<DescriptorBudget*> g_budget{nullptr};
DescriptorBudget& unbounded_budget() {
  static DescriptorBudget budget(SIZE_MAX / 2, 0);
  return budget;
}
}  // namespace

DescriptorBudget& descriptor_budget() {
  DescriptorBudget* set = g_budget.load(std::memory_order_acquire);
  return set ? *set : unbounded_budget();
}

void configure_descriptor_budget(uint64_t descriptor_limit) {
  const Limits& lim = limits();
  uint64_t reserve = lim.http_descriptor_reserve;
  // A tiny limit still leaves half of itself to connections.
  uint64_t room = descriptor_limit > 2 * reserve ? descriptor_limit - reserve : descriptor_limit / 2;
  // Made once per process and never freed: connections on any thread may hold it.
  static std::once_flag once;
  static DescriptorBudget* made = nullptr;
  std::call_once(once, [&] {
    // A descriptor limit of 0 gives no room, so capacity is raised to 1.
    made = new DescriptorBudget(static_cast<size_t>(std::max<uint64_t>(1, room)),
                                lim.descriptor_dashboard_floor);
  });
  // Release pairs with the acquire load in descriptor_budget(), so readers see a fully built
  // object.
  g_budget.store(made, std::memory_order_release);
}

}  // namespace cv
