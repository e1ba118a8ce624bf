/*
 * Locks by taking the one token out of a one-slot channel and unlocks by putting it back; permits
 * use an atomic count.
 */
#include "common/async_mutex.h"

namespace cv {

AsyncMutex::AsyncMutex(asio::any_io_executor ex) : token_(ex, 1) {
  // Without this token the first lock() would wait forever.
  token_.try_send(boost::system::error_code{});
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await token_.async_receive(asio::use_awaitable);
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  bool got = false;
  token_.try_receive([&](boost::system::error_code) { got = true; });
  return got ? Guard(this) : Guard();
}

void AsyncMutex::unlock() { token_.try_send(boost::system::error_code{}); }

TryPermits::Permit TryPermits::try_acquire() {
  int n = free_.load();
  while (n > 0) {
    // A failed exchange reloads n, so the count never drops below zero.
    if (free_.compare_exchange_weak(n, n - 1)) return Permit(shared_from_this());
  }
  return Permit();
}

}  // namespace cv
