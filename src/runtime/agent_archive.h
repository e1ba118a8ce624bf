// The workload agent's source archive carried inside the executable: a gzip'd tar
// with apps/agent (the agent's sources and build file), packages/shared/src (the
// library shared with the service) and apps/local/install (the image recipe and the
// port bridge program). It is assembled by the build with sorted names, fixed times,
// owners and modes, so its bytes and digest change only when its sources change.
#pragma once

#include <string_view>

namespace cv {

// The archive's bytes (static storage, valid for the life of the process).
std::string_view embedded_agent_archive();

}  // namespace cv
