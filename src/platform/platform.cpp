#include "platform/platform.h"

#include "common/limits.h"
#include "common/spawn.h"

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

}  // namespace cv
