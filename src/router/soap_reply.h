// The reader of a UPnP control reply (the body of a SOAP response): the output
// arguments of a successful action, or the code and description of a SOAP fault.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace cv {

struct SoapFault {
  int code = 0;
  std::string description;
};

struct SoapReply {
  std::map<std::string, std::string> values;  // leaf elements by name, namespace prefix dropped
  std::optional<SoapFault> fault;             // set when the reply is a UPnP error
  // The named output argument, or "Invalid response from gateway: missing {name}".
  Result<std::string> value(const std::string& name) const;
};

// Reads `body`. A body that is no SOAP reply (empty, no elements, a fault without a
// numeric errorCode) gives "Invalid response from gateway: {detail}".
Result<SoapReply> read_soap_reply(std::string_view body);

// "Invalid response from gateway: {detail}"
Error invalid_gateway_response(const std::string& detail);

}  // namespace cv
