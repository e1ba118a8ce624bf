// Modes whose modules are not part of this build yet. Each stays a separate function
// so that it can be removed on its own when its module lands.
#include "modes.h"

namespace cv {
namespace {
constexpr const char* kNotAvailable = "This command is not available in this build yet.";
}  // namespace

Status run_handoff_https_socket(const std::string&) { return Error(kNotAvailable); }

}  // namespace cv
