#include "platform/platform.h"

#include "common/limits.h"
#include "common/spawn.h"
#include "platform/host_texts.h"

namespace cv {

JsonMap Platform::virtualization() const {
  SpawnOptions opts;
  opts.argv = {programs().sysctl, "-n", "kern.hv_support"};
  opts.in = StdioSpec::null();
  opts.out = StdioSpec::pipe();
  opts.err = StdioSpec::null();
  auto out = run_command(opts, {}, limits().sysctl_query);
  if (!out) return nullptr;
  return out->out.starts_with("1");
}

// Only launchd binds a listener for the service; elsewhere the bind failure stands.
Result<int> Platform::acquire_https_listener(const boost::asio::ip::tcp::endpoint&) const {
  return Error(kNoHandoffOnThisHostText);
}

// No service manager hands sockets to this helper here.
Status Platform::handoff_https_socket(const std::string&) const { return Error(kMissingLaunchdSocketText); }

Status Platform::set_app_firewall(const std::string&, bool) const { return Error(kNoHostFirewallRuleText); }

}  // namespace cv
