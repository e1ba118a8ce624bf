// An async mutex for coroutines on any thread: lock() suspends instead of blocking a
// worker. The guard returned by lock() releases it when destroyed.
#pragma once

#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/runtime.h"

namespace cv {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) { release(); m_ = o.m_; o.m_ = nullptr; }
      return *this;
    }
    ~Guard() { release(); }
    void release() { if (m_) { m_->unlock(); m_ = nullptr; } }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  explicit AsyncMutex(asio::any_io_executor ex);
  // Waits for the mutex.
  Task<Guard> lock();
  // Takes the mutex only if it is free; an empty guard otherwise.
  Guard try_lock();

 private:
  void unlock();
  asio::experimental::concurrent_channel<void(boost::system::error_code)> token_;
};

// A counting semaphore that is only ever try-acquired. Always owned by a shared_ptr:
// a permit keeps its semaphore alive, so it may outlive whoever made both (a
// coroutine frame destroys its parameters in no order one could rely on).
class TryPermits : public std::enable_shared_from_this<TryPermits> {
 public:
  explicit TryPermits(int permits) : free_(permits) {}
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<TryPermits> p) : p_(std::move(p)) {}
    Permit(Permit&& o) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    ~Permit() { if (p_) p_->free_.fetch_add(1); }
    explicit operator bool() const { return p_ != nullptr; }

   private:
    std::shared_ptr<TryPermits> p_;
  };
  // A held permit, or an empty one when none is free.
  Permit try_acquire();

 private:
  std::atomic<int> free_;
};

}  // namespace cv
