/*
 * Turns the XML body of a UPnP control reply into a map of names and values, using miniupnpc's
 * parser, and picks out a UPnP error if there is one. A fault is still a successful read, so
 * callers must test reply.fault before asking value() for arguments.
 */
#include "router/soap_reply.h"

#include <cctype>
#include <charconv>
#include <climits>

#include <miniupnpc/upnpreplyparse.h>

namespace cv {

namespace {

std::string local_name(const char* name) {
  // "u:errorCode" becomes "errorCode"; a name without a colon stays whole.
  std::string_view n(name);
  auto colon = n.rfind(':');
  return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

}  // namespace

Error invalid_gateway_response(const std::string& detail) {
  return Error("Invalid response from gateway: " + detail);
}

Result<std::string> SoapReply::value(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return invalid_gateway_response("missing " + name);
  return it->second;
}

Result<SoapReply> read_soap_reply(std::string_view body) {
  if (body.empty()) return invalid_gateway_response("empty reply");
  // The parser takes its length as int, so a larger size would not survive the cast below.
  if (body.size() > INT_MAX) return invalid_gateway_response("reply too large");
  NameValueParserData data{};
  ParseNameValue(body.data(), static_cast<int>(body.size()), &data);
  SoapReply reply;
  bool any = false;
  for (NameValue* nv = data.l_head; nv; nv = nv->l_next) {
    any = true;
    // The first of a repeated name wins, as the library's own lookup does.
    reply.values.emplace(local_name(nv->name), nv->value);
  }
  // Frees the list nodes; the map already holds its own string copies.
  ClearNameValueList(&data);
  // An action without output arguments answers with an empty response element.
  if (!any && body.find("Response") == std::string_view::npos)
    return invalid_gateway_response("not a SOAP reply");
  // Looked up before faultcode because a UPnP error carries both.
  auto code = reply.values.find("errorCode");
  if (code != reply.values.end()) {
    const std::string& text = code->second;
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be a number: "718" passes, while "718x", an empty text, a negative or an
    // overflowing value is rejected.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n < 0)
      return invalid_gateway_response("errorCode is not a number");
    auto description = reply.values.find("errorDescription");
    reply.fault = SoapFault{n, description == reply.values.end() ? "" : description->second};
  } else if (reply.values.count("faultcode") || reply.values.count("faultstring")) {
    return invalid_gateway_response("SOAP fault without a UPnP error code");
  }
  return reply;
}

}  // namespace cv
