// The SOAP reply reader on arbitrary bodies: it never crashes, a failure is always
// the "Invalid response from gateway" sentence, and a fault always maps to words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "router/soap_reply.h"
#include "router/upnp_errors.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = cv::read_soap_reply(body);
  if (!reply) {
    check(reply.error().message().rfind("Invalid response from gateway: ", 0) == 0);
    return 0;
  }
  if (reply->fault) {
    check(reply->fault->code >= 0);
    cv::Error e = cv::upnp_fault_error(cv::UpnpAction::AddPortMapping, *reply->fault);
    check(!e.message().empty());
  }
  auto value = reply->value("NewExternalIPAddress");
  check(value.ok() || value.error().message() ==
                          "Invalid response from gateway: missing NewExternalIPAddress");
  return 0;
}
