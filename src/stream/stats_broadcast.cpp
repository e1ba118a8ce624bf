/*
 * Fans each message out through one shared deque of numbered messages, in which a receiver keeps
 * just its own position. The channel's mutex guards the deque, the counters, the positions and the
 * stop flags. Wake-ups travel through one-slot channels, so several may merge into one and a wait
 * may complete with nothing new; whoever wakes must look at the state again.
 */
#include "stream/stats_broadcast.h"

#include <utility>

namespace cv {

namespace {
constexpr auto kAwait = asio::use_awaitable;
}  // namespace

StatsBroadcast::StatsBroadcast(asio::any_io_executor ex) : pump_wake_(ex, 1) {}

std::shared_ptr<StatsBroadcast> StatsBroadcast::create(asio::any_io_executor ex) {
  return std::shared_ptr<StatsBroadcast>(new StatsBroadcast(std::move(ex)));
}

void StatsBroadcast::send(std::string message) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (receivers_.empty()) {
    // Nobody to hold it for; a later subscriber starts after it anyway.
    ++next_seq_;
    held_.clear();
    return;
  }
  held_.emplace_back(next_seq_++, std::make_shared<const std::string>(std::move(message)));
  while (held_.size() > kCapacity) held_.pop_front();
  // try_send posts a waiting receiver's completion instead of running it here, so
  // it is safe under mu_; a full wake channel already holds the wake-up needed.
  for (Receiver* r : receivers_) r->wake_.try_send(boost::system::error_code{});
}

std::unique_ptr<StatsBroadcast::Receiver> StatsBroadcast::subscribe(asio::any_io_executor ex) {
  std::lock_guard lock(mu_);
  // The position is taken and the receiver registered under one lock, so no message can slip
  // between the two.
  std::unique_ptr<Receiver> r(new Receiver(shared_from_this(), std::move(ex), next_seq_));
  receivers_.insert(r.get());
  return r;
}

size_t StatsBroadcast::receiver_count() const {
  std::lock_guard lock(mu_);
  return receivers_.size();
}

void StatsBroadcast::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (Receiver* r : receivers_) r->wake_.try_send(boost::system::error_code{});
}

bool StatsBroadcast::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Task<void> StatsBroadcast::wait_for_change() {
  boost::system::error_code ec;
  co_await pump_wake_.async_receive(asio::redirect_error(kAwait, ec));
}

void StatsBroadcast::notify_pump() { pump_wake_.try_send(boost::system::error_code{}); }

void StatsBroadcast::unsubscribe(Receiver* r) {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    receivers_.erase(r);
    last = receivers_.empty();
    if (last) held_.clear();
  }
  if (last) notify_pump();
}

StatsBroadcast::Receiver::Receiver(std::shared_ptr<StatsBroadcast> channel, asio::any_io_executor ex,
                                   uint64_t next)
    : channel_(std::move(channel)), wake_(std::move(ex), 1), next_(next) {}

// Takes the raw pointer out of the set before wake_ is destroyed, so send() and close() cannot
// signal a dead receiver.
StatsBroadcast::Receiver::~Receiver() { channel_->unsubscribe(this); }

void StatsBroadcast::Receiver::stop() {
  {
    std::lock_guard lock(channel_->mu_);
    stopped_ = true;
  }
  wake_.try_send(boost::system::error_code{});
}

uint64_t StatsBroadcast::Receiver::skipped() const {
  std::lock_guard lock(channel_->mu_);
  return skipped_;
}

Task<std::optional<std::string>> StatsBroadcast::Receiver::receive() {
  for (;;) {
    {
      std::lock_guard lock(channel_->mu_);
      // Tested ahead of the held messages: stop() abandons a backlog, while closed_ is looked at
      // only once the backlog is read.
      if (stopped_) co_return std::nullopt;
      auto& held = channel_->held_;
      // With 3 to 6 held and next_ at 1, two messages count as skipped and reading resumes at 3.
      if (!held.empty() && next_ < held.front().first) {
        skipped_ += held.front().first - next_;
        next_ = held.front().first;
      }
      if (!held.empty() && next_ <= held.back().first) {
        // Held numbers are consecutive, so the distance from the front is the index: front 3 and
        // next_ 5 give held[2].
        std::shared_ptr<const std::string> message = held[next_ - held.front().first].second;
        ++next_;
        co_return *message;
      }
      // Messages sent while the channel had no receivers were never held.
      if (next_ < channel_->next_seq_) next_ = channel_->next_seq_;
      if (channel_->closed_) co_return std::nullopt;
    }
    boost::system::error_code ec;
    // A signal sent after the mutex was released waits in the slot, so it is not lost.
    co_await wake_.async_receive(asio::redirect_error(kAwait, ec));
  }
}

}  // namespace cv
