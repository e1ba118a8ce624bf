// The one factory of platforms: the implementation for a kind of host. The service
// asks for the host it runs on; tests ask for any kind, with fake programs.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace cv {

// The implementation for `kind`, with `options` (the real host's table by default).
std::shared_ptr<const Platform> make_platform(HostKind kind, PlatformOptions options = {});

// The implementation for the host this process runs on, with the real table.
std::shared_ptr<const Platform> make_host_platform();

}  // namespace cv
