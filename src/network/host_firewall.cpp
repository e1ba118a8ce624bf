#include "network/host_firewall.h"

#include <exception>

#include "platform/platform.h"
#include "store/publications.h"

namespace cv {
namespace {

HostFirewallChange g_change_for_tests;

Status change_firewall(const Platform& platform, const std::string& data_dir, bool install) {
  if (g_change_for_tests) return g_change_for_tests(data_dir, install);
  return platform.set_app_firewall(data_dir, install);
}

}  // namespace

void set_host_firewall_change_for_tests(HostFirewallChange change) {
  g_change_for_tests = std::move(change);
}

Task<Status> sync_host_rule(AppState state, std::string id, boost::asio::ip::address,
                            uint16_t, bool, bool install) {
  auto listed = co_await list_publications(state);
  if (!listed) co_return std::move(listed).error();
  if (!install) {
    for (const auto& [other, rule] : *listed)
      if (other != id && rule.firewall && !rule.removing) co_return Status{};
  }
  // The change runs programs and may wait for an administrator's approval, so it
  // goes to the long-job pool; a job that breaks off is a failure, not a success.
  auto job = [platform = state.fixed->platform, data_dir = state.fixed->data_dir, install]() -> Status {
    try {
      return change_firewall(*platform, data_dir, install);
    } catch (const std::exception&) {
      return Error(kHostFirewallBrokeOffText);
    }
  };
  co_return co_await run_long(std::move(job));
}

}  // namespace cv
