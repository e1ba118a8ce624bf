/*
 * Keeps one publication's status texts in a JSON object; after construction, reads and updates
 * take the same mutex, so concurrent callers see whole values.
 */
#include "network/status.h"

namespace cv {

PublicationStatus::PublicationStatus(std::string host, std::string firewall, std::string router,
                                     std::string tls)
    : value_{{"host", std::move(host)},
             {"firewall", std::move(firewall)},
             {"router", std::move(router)},
             {"external", kStatusExternalUnverified},
             {"tls", std::move(tls)}} {}

void PublicationStatus::set(std::string_view key, std::string value) {
  std::lock_guard lock(mu_);
  value_[std::string(key)] = std::move(value);
}

std::string PublicationStatus::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = value_.find(std::string(key));
  // A missing key reads as empty text, whereas set would add it.
  return it == value_.end() ? std::string() : it->get<std::string>();
}

JsonMap PublicationStatus::snapshot() const {
  std::lock_guard lock(mu_);
  return value_;
}

}  // namespace cv
