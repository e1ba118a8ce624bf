#include "network/host_firewall.h"

#include "store/publications.h"

namespace cv {

Task<Status> sync_host_rule(AppState state, std::string id, boost::asio::ip::address,
                            uint16_t, bool, bool install) {
  auto listed = co_await list_publications(state);
  if (!listed) co_return std::move(listed).error();
  if (!install) {
    for (const auto& [other, rule] : *listed)
      if (other != id && rule.firewall && !rule.removing) co_return Status{};
  }
  auto job = [data_dir = state.fixed->data_dir, install] { return set_mac_app_firewall(data_dir, install); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace cv
