#include "operation_chain.h"

namespace cv::agent {

// A one-shot wake-up that may be granted on any thread, before or after the
// coroutine starts waiting for it (a concurrent channel with room for one signal).
struct OperationChain::Waiter {
  explicit Waiter(asio::any_io_executor ex) : signal(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;

  void grant() { signal.try_send(boost::system::error_code{}); }
  Task<void> wait() { co_await signal.async_receive(asio::use_awaitable); }
};

OperationChain::Release& OperationChain::Release::operator=(Release&& o) noexcept {
  if (this != &o) {
    release();
    chain_ = o.chain_;
    key_ = std::move(o.key_);
    o.chain_ = nullptr;
  }
  return *this;
}

void OperationChain::Release::release() {
  if (chain_) {
    chain_->release(key_);
    chain_ = nullptr;
  }
}

Task<OperationChain::Release> OperationChain::acquire(std::string key) {
  auto me = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  bool first;
  {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[key];
    first = entry.waiting.empty();
    entry.waiting.push_back(me);
  }
  if (!first) co_await me->wait();
  co_return Release(this, std::move(key));
}

void OperationChain::release(const std::string& key) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    it->second.waiting.pop_front();  // the holder is always at the front
    if (it->second.waiting.empty()) entries_.erase(it);
    else next = it->second.waiting.front();
  }
  if (next) next->grant();
}

size_t OperationChain::active_keys() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace cv::agent
