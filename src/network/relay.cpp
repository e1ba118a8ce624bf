/*
 * Counts places per source address under one mutex, each Place undoing its own count when dropped,
 * and hands a relay spec to the TCP or UDP loop by its listener's type.
 */
#include "network/relay.h"

namespace cv {

SourceShares::Place& SourceShares::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // The old place must go back before owner_ is overwritten, or its count would stay held.
    give_back();
    owner_ = std::move(other.owner_);
    source_ = other.source_;
  }
  return *this;
}

void SourceShares::Place::give_back() {
  if (!owner_) return;
  {
    // The lock ends before owner_.reset(), which may destroy the SourceShares and its mutex.
    std::lock_guard lock(owner_->mu_);
    auto it = owner_->held_.find(source_);
    if (it != owner_->held_.end() && --it->second == 0) owner_->held_.erase(it);
  }
  owner_.reset();
}

SourceShares::Place SourceShares::try_take(const asio::ip::address& source) {
  Place place;
  std::lock_guard lock(mu_);
  size_t& held = held_[source];
  if (held >= share_) {
    // With a share of 0 the lookup above has just inserted a zero entry; erasing it keeps refused
    // sources from filling the map.
    if (held == 0) held_.erase(source);
    return place;
  }
  ++held;
  place.owner_ = shared_from_this();
  place.source_ = source;
  return place;
}

Task<void> run_relay_listener(RelaySpec spec) {
  if (auto* tcp = std::get_if<asio::ip::tcp::acceptor>(&spec.listener)) {
    co_await run_relay_tcp_listener(std::move(*tcp), std::move(spec.sources), spec.target,
                                    spec.proxy_header, std::move(spec.cancel));
  } else {
    auto socket = std::get<std::shared_ptr<asio::ip::udp::socket>>(std::move(spec.listener));
    co_await run_relay_udp_listener(std::move(socket), std::move(spec.sources), spec.target,
                                    std::move(spec.cancel));
  }
}

}  // namespace cv
