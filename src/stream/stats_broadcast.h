// StatsBroadcast: the broadcast channel of one project's statistics stream, the
// value of the `streams` registry of AppState. The pump sends each sample once;
// every receiver gets it unless it has fallen more than kCapacity messages behind,
// in which case the older ones are skipped for it alone, so a slow browser never
// slows the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "app_state.h"
#include "common/runtime.h"

namespace cv {

class StatsBroadcast : public std::enable_shared_from_this<StatsBroadcast> {
 public:
  // Messages held for lagging receivers.
  static constexpr size_t kCapacity = 4;

  // One receiving end. Dropping it unsubscribes; dropping the last one wakes the
  // pump (see wait_for_change).
  class Receiver {
   public:
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // The next message, the oldest one still held when this receiver has fallen
    // behind; nullopt once the channel is closed (or after stop()).
    Task<std::optional<std::string>> receive();
    // Ends a pending and every later receive() with nullopt (from any thread).
    void stop();
    // Messages this receiver has lost by falling behind.
    uint64_t skipped() const;

   private:
    friend class StatsBroadcast;
    Receiver(std::shared_ptr<StatsBroadcast> channel, asio::any_io_executor ex, uint64_t next);
    std::shared_ptr<StatsBroadcast> channel_;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
    uint64_t next_;      // sequence number of the next message for this receiver
    uint64_t skipped_ = 0;
    bool stopped_ = false;  // under channel_->mu_
  };

  static std::shared_ptr<StatsBroadcast> create(asio::any_io_executor ex);

  // Hands `message` to the current receivers; lost without error when there are none.
  void send(std::string message);
  // A new receiving end on `ex`, starting with the next message sent.
  std::unique_ptr<Receiver> subscribe(asio::any_io_executor ex);
  // Receivers alive now.
  size_t receiver_count() const;
  // Ends every receiver's stream once it has read what it still holds. Sending
  // after this is a no-op.
  void close();
  bool closed() const;

  // For the pump: completes after the receiver count has dropped to zero or
  // notify_pump() was called since the last completion. The pump then decides under
  // the registry lock whether it really ends.
  Task<void> wait_for_change();
  void notify_pump();

 private:
  explicit StatsBroadcast(asio::any_io_executor ex);
  void unsubscribe(Receiver* r);

  mutable std::mutex mu_;
  std::deque<std::pair<uint64_t, std::shared_ptr<const std::string>>> held_;
  uint64_t next_seq_ = 0;
  bool closed_ = false;
  std::set<Receiver*> receivers_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> pump_wake_;
};

// AppState::streams: the statistics broadcast of each project whose stream is being
// pumped, by project id.
struct StreamRegistry : Registry<std::string, StatsBroadcast> {
  using Registry::Registry;
};

}  // namespace cv
