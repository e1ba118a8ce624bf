#include "common/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace cv {

struct CancellationToken::State {
  std::mutex mu;
  std::condition_variable done;  // signalled when a running callback returns
  bool cancelled = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // in registration order
  std::vector<std::weak_ptr<State>> children;
  size_t prune_at = 16;  // children are pruned of expired entries past this size
  uint64_t running_id = 0;
  std::thread::id running_thread;
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) return;
    s_->cancelled = true;
    children.swap(s_->children);
  }
  // Callbacks run one at a time outside the lock, so they may register, drop
  // registrations or cancel other tokens without deadlocking.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s_->mu);
      if (s_->callbacks.empty()) break;
      auto it = s_->callbacks.begin();
      s_->running_id = it->first;
      s_->running_thread = std::this_thread::get_id();
      fn = std::move(it->second);
      s_->callbacks.erase(it);
    }
    fn();
    {
      std::lock_guard lock(s_->mu);
      s_->running_id = 0;
    }
    s_->done.notify_all();
  }
  for (auto& weak : children)
    if (auto child = weak.lock()) CancellationToken(std::move(child)).cancel();
}

bool CancellationToken::cancelled() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled;
}

CancellationToken CancellationToken::child() const {
  auto state = std::make_shared<State>();
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) {
      state->cancelled = true;
    } else {
      auto& kids = s_->children;
      if (kids.size() >= s_->prune_at) {
        std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
        s_->prune_at = std::max<size_t>(16, kids.size() * 2);
      }
      kids.push_back(state);
    }
  }
  return CancellationToken(std::move(state));
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return Registration(s_, id);
    }
  }
  fn();
  return Registration();
}

Task<void> CancellationToken::wait() const {
  if (cancelled()) co_return;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto ex = co_await asio::this_coro::executor;
  // The channel buffers one signal, so a cancel that lands before the receive
  // starts is not lost; it is safe to signal from any thread.
  auto channel = std::make_shared<Channel>(ex, 1);
  Registration reg = on_cancel([channel] { channel->try_send(boost::system::error_code{}); });
  boost::system::error_code ec;
  co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

CancellationToken::Registration& CancellationToken::Registration::operator=(
    Registration&& o) noexcept {
  if (this != &o) {
    Registration dropped(std::move(*this));
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancellationToken::Registration::~Registration() {
  if (id_ == 0) return;
  auto state = s_.lock();
  if (!state) return;
  std::unique_lock lock(state->mu);
  if (state->callbacks.erase(id_)) return;
  // Already taken by cancel(): wait until it has returned, unless the callback is
  // dropping its own registration.
  if (state->running_thread != std::this_thread::get_id())
    state->done.wait(lock, [&] { return state->running_id != id_; });
}

}  // namespace cv
