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

// Reads `body`, the gateway's answer to `action` ("AddPortMapping", ...). Only a SOAP
// envelope whose Body holds the `{action}Response` element is a success, and only one
// whose Body holds a Fault with a numeric UPnP errorCode is a refusal (element names
// compared without their namespace prefix). Anything else (an empty body, an HTML
// error page, plain text, another action's response, a fault without a UPnP code)
// gives "Invalid response from gateway: {detail}", whose detail never quotes the body.
Result<SoapReply> read_soap_reply(const std::string& body, std::string_view action);

// "Invalid response from gateway: {detail}"
Error invalid_gateway_response(const std::string& detail);

}  // namespace cv
