// What the user reads when the gateway refuses a UPnP action: the known error codes
// of each action in their own words, any other code as "Gateway response error
// {code}: {description}".
#pragma once

#include <string>

#include "common/result.h"
#include "router/soap_reply.h"

namespace cv {

enum class UpnpAction {
  AddPortMapping,
  GetGenericPortMappingEntry,
  GetExternalIPAddress,
  DeletePortMapping,
  AddPinhole,
  UpdatePinhole,
  DeletePinhole,
};

inline constexpr const char* kNoFirewallServiceText =
    "the gateway does not provide a WANIPv6FirewallControl service";

// The SOAP action name sent for `action`.
const char* upnp_action_name(UpnpAction action);

// The error for a fault of `action`.
Error upnp_fault_error(UpnpAction action, const SoapFault& fault);

}  // namespace cv
