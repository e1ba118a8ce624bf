// The macOS application firewall is not managed by this build yet: a publication
// that asks for the host rule fails activation with a sentence saying so.
#include "network/host_firewall.h"

namespace cv {

Status set_mac_app_firewall(const std::string&, bool) {
  return Error("The host firewall rule is not available in this build yet. Turn the firewall "
               "option off and allow the port in your firewall.");
}

}  // namespace cv
