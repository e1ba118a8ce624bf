// The one budget of descriptors that the service's connections draw from: the
// dashboard's connections, relayed connections and the port transport's. It is the
// process's descriptor limit less the reserve that the store, child processes and
// the service's own files need, so no flood of connections can starve those; and
// relayed and transported connections must leave a floor of it to the dashboard, so
// that publications with many clients can never shut the owner out of the dashboard.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace cv {

class DescriptorBudget {
 public:
  // `capacity` descriptors in all, of which `dashboard_floor` are the dashboard's own.
  DescriptorBudget(size_t capacity, size_t dashboard_floor);

  // Takes `n` descriptors for a relayed or transported connection; false (nothing
  // taken) when that would leave less than the dashboard's floor.
  bool take_shared(size_t n);
  // Takes `n` descriptors for a dashboard connection; false when the budget is spent.
  bool take_dashboard(size_t n);
  // Takes `n` even past the capacity: for a connection admitted while another one
  // is already being closed to make room for it.
  void take_anyway(size_t n);
  void give_back(size_t n);

  size_t in_use() const { return used_.load(std::memory_order_relaxed); }
  size_t capacity() const { return capacity_; }

 private:
  bool take_within(size_t n, size_t limit);
  size_t capacity_;
  size_t dashboard_floor_;
  std::atomic<size_t> used_{0};
};

// The process's budget. Until the service sets it from its descriptor limit it is
// large enough never to refuse (tests that run relays on their own).
DescriptorBudget& descriptor_budget();
// Sets the process's budget for a descriptor limit of `descriptor_limit`, with the
// reserve and the dashboard's floor of the limits table. Called once, before any
// connection is served.
void configure_descriptor_budget(uint64_t descriptor_limit);

// Descriptors held for one connection, given back when it ends.
class DescriptorLease {
 public:
  DescriptorLease() = default;
  DescriptorLease(DescriptorBudget& budget, size_t n) : budget_(&budget), n_(n) {}
  DescriptorLease(DescriptorLease&& other) noexcept : budget_(other.budget_), n_(other.n_) {
    other.budget_ = nullptr;
  }
  DescriptorLease& operator=(DescriptorLease&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = other.budget_;
      n_ = other.n_;
      other.budget_ = nullptr;
    }
    return *this;
  }
  ~DescriptorLease() { release(); }

  // A lease of `n` shared descriptors, or an empty one (false) when the budget
  // refuses.
  static DescriptorLease shared(size_t n, DescriptorBudget& budget = descriptor_budget()) {
    if (!budget.take_shared(n)) return {};
    return DescriptorLease(budget, n);
  }
  explicit operator bool() const { return budget_ != nullptr; }

 private:
  void release() {
    if (budget_) budget_->give_back(n_);
    budget_ = nullptr;
  }
  DescriptorBudget* budget_ = nullptr;
  size_t n_ = 0;
};

}  // namespace cv
