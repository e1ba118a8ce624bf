// The SOAP reply reader on arbitrary bodies, read as the answer to each action: it
// never crashes, a failure is always the "Invalid response from gateway" sentence, a
// success always carries the action's own response element, and a fault always maps
// to words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "router/soap_reply.h"
#include "router/upnp_errors.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using A = cv::UpnpAction;
  // The service hands the reader a std::string (see the UPnP client), whose
  // terminating NUL the library's XML reader relies on: the input takes that shape
  // here too, so that the fuzzer checks what runs.
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (A action : {A::AddPortMapping, A::GetGenericPortMappingEntry, A::GetExternalIPAddress,
                   A::DeletePortMapping, A::AddPinhole, A::UpdatePinhole, A::DeletePinhole}) {
    const std::string name = cv::upnp_action_name(action);
    auto reply = cv::read_soap_reply(body, name);
    if (!reply) {
      check(reply.error().message().rfind("Invalid response from gateway: ", 0) == 0);
      // The detail is ours, never a piece of the body.
      check(reply.error().message().size() < 100);
      continue;
    }
    if (reply->fault) {
      check(reply->fault->code >= 0);
      check(body.find("Fault") != std::string::npos);
      cv::Error e = cv::upnp_fault_error(action, *reply->fault);
      check(!e.message().empty());
    } else {
      check(body.find(name + "Response") != std::string::npos);
    }
    auto value = reply->value("NewExternalIPAddress");
    check(value.ok() || value.error().message() ==
                            "Invalid response from gateway: missing NewExternalIPAddress");
  }
  return 0;
}
