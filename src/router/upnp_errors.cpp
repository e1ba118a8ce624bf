/*
 * Turns UPnP actions into their wire names and gateway faults into errors for the user. A fault is
 * looked up by action and code together, because the same code reads differently from one action
 * to another. Each error keeps the numeric code beside its text, so callers can branch on it.
 */
#include "router/upnp_errors.h"

#include <vector>

namespace cv {

namespace {

struct Known {
  UpnpAction action;
  int code;
  const char* text;
};

// The pinhole actions share one set of fault texts, so they are grouped here instead of being
// repeated in the table.
bool is_pinhole(UpnpAction a) {
  return a == UpnpAction::AddPinhole || a == UpnpAction::UpdatePinhole ||
         a == UpnpAction::DeletePinhole;
}

// The table is built on first use and lives until the process ends, so the returned reference
// stays valid.
const std::vector<Known>& known_faults() {
  static const std::vector<Known> table = {
      {UpnpAction::AddPortMapping, 606, "The client is not authorized to map this port."},
      {UpnpAction::AddPortMapping, 605, "The description was too long for the gateway to handle."},
      {UpnpAction::AddPortMapping, 718,
       "The requested mapping conflicts with a mapping assigned to another client."},
      {UpnpAction::AddPortMapping, 724,
       "The gateway requires that the requested internal and external ports are the same."},
      {UpnpAction::AddPortMapping, 725,
       "The gateway only supports permanent leases (ie. a `lease_duration` of 0)."},
      {UpnpAction::GetGenericPortMappingEntry, 606,
       "The client is not authorized to look up port mappings."},
      {UpnpAction::GetExternalIPAddress, 606,
       "The client is not authorized to get the external IP address"},
      {UpnpAction::DeletePortMapping, 606, "The client is not authorized to remove the port"},
      {UpnpAction::DeletePortMapping, 714, "The port was not mapped"},
  };
  return table;
}

// Returns nullptr for a code without a text of its own, which sends upnp_fault_error on to its
// general wording.
const char* pinhole_fault(int code) {
  switch (code) {
    case 606: return "the client is not authorized to perform this firewall operation";
    case 701: return "the gateway's pinhole table is full";
    case 702: return "the gateway's IPv6 firewall is disabled";
    case 703: return "inbound pinholes are not allowed by the gateway";
    case 704: return "no pinhole exists with the given id";
    default: return nullptr;
  }
}

}  // namespace

// These strings go out in the request, so they must match the service's spelling exactly. A new
// enumerator needs a case here, or its name is empty.
const char* upnp_action_name(UpnpAction action) {
  switch (action) {
    case UpnpAction::AddPortMapping: return "AddPortMapping";
    case UpnpAction::GetGenericPortMappingEntry: return "GetGenericPortMappingEntry";
    case UpnpAction::GetExternalIPAddress: return "GetExternalIPAddress";
    case UpnpAction::DeletePortMapping: return "DeletePortMapping";
    case UpnpAction::AddPinhole: return "AddPinhole";
    case UpnpAction::UpdatePinhole: return "UpdatePinhole";
    case UpnpAction::DeletePinhole: return "DeletePinhole";
  }
  return "";
}

// Code 606 on DeletePortMapping gets its table text. Code 713 on GetGenericPortMappingEntry has no
// entry, so it gets the general text but still carries 713, which the ownership check looks for.
Error upnp_fault_error(UpnpAction action, const SoapFault& fault) {
  if (is_pinhole(action)) {
    if (const char* text = pinhole_fault(fault.code)) return Error(text, fault.code);
  }
  for (const auto& k : known_faults())
    if (k.action == action && k.code == fault.code) return Error(k.text, fault.code);
  return Error("Gateway response error " + std::to_string(fault.code) + ": " + fault.description,
               fault.code);
}

}  // namespace cv
