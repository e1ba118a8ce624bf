#include "router/soap_reply.h"

#include <cctype>
#include <charconv>
#include <climits>

#include <miniupnpc/upnpreplyparse.h>

namespace cv {

namespace {

constexpr auto npos = std::string_view::npos;

std::string_view local_name(std::string_view n) {
  auto colon = n.rfind(':');
  return colon == npos ? n : n.substr(colon + 1);
}

// The position of the '>' that ends the tag whose attributes start at `from`; a '>'
// inside a quoted attribute value does not end it.
size_t tag_end(std::string_view xml, size_t from) {
  char quote = 0;
  for (size_t i = from; i < xml.size(); ++i) {
    char c = xml[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return npos;
}

// What decides the kind of a reply: the root element's local name, whether one of
// its children is a Body, and the local name of that Body's first element child.
// The library's reader only lists leaf values, so the structure is read here; the
// scan stops as soon as those are known, or where the markup breaks off.
struct Outline {
  std::string_view root;
  bool has_body = false;
  std::string_view in_body;
};

Outline outline_of(std::string_view xml) {
  Outline out;
  int depth = 0;  // of the element whose content the scan is in; 0 outside the root
  bool in_body = false;
  for (size_t pos = xml.find('<'); pos != npos; pos = xml.find('<', pos)) {
    std::string_view rest = xml.substr(pos);
    auto skip_to = [&](std::string_view end, size_t from) {
      size_t at = xml.find(end, from);
      return at == npos ? npos : at + end.size();
    };
    if (rest.starts_with("<?")) {
      pos = skip_to("?>", pos + 2);
    } else if (rest.starts_with("<!--")) {
      pos = skip_to("-->", pos + 4);
    } else if (rest.starts_with("<![CDATA[")) {
      pos = skip_to("]]>", pos + 9);
    } else if (rest.starts_with("<!")) {
      pos = skip_to(">", pos + 2);
    } else {
      bool closing = rest.starts_with("</");
      size_t name_start = pos + (closing ? 2 : 1);
      size_t name_end = xml.find_first_of(" \t\r\n/>", name_start);
      if (name_end == npos || name_end == name_start) break;
      std::string_view name = local_name(xml.substr(name_start, name_end - name_start));
      size_t close = tag_end(xml, name_end);
      if (close == npos) break;
      pos = close + 1;
      if (closing) {
        // The root, or the Body, ended before anything else was found.
        if (depth <= 1 || (in_body && depth == 2)) break;
        --depth;
        continue;
      }
      bool empty = xml[close - 1] == '/';
      ++depth;
      if (depth == 1) {
        out.root = name;
      } else if (depth == 2 && name == "Body") {
        out.has_body = true;
        in_body = true;
        if (empty) break;
      } else if (depth == 3 && in_body) {
        out.in_body = name;
        break;
      }
      if (empty) --depth;
      if (depth == 0) break;
    }
    if (pos == npos) break;
  }
  return out;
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

Result<SoapReply> read_soap_reply(const std::string& body, std::string_view action) {
  if (body.empty()) return invalid_gateway_response("empty reply");
  if (body.size() > INT_MAX) return invalid_gateway_response("reply too large");
  Outline outline = outline_of(body);
  if (outline.root != "Envelope" || !outline.has_body)
    return invalid_gateway_response("not a SOAP reply");
  std::string response = std::string(action) + "Response";
  bool fault = outline.in_body == "Fault";
  if (!fault && outline.in_body != response) return invalid_gateway_response("missing " + response);

  NameValueParserData data{};
  // The buffer must end in a NUL the size leaves out: the library's XML reader
  // (Debian's miniupnpc 2.2.4) reads one byte past the end it is given when the body
  // stops inside a prefixed element name ("<a:"). A std::string's terminator is that
  // byte; a string_view or a bare buffer would let it read past the allocation.
  ParseNameValue(body.c_str(), static_cast<int>(body.size()), &data);
  SoapReply reply;
  for (NameValue* nv = data.l_head; nv; nv = nv->l_next) {
    // The first of a repeated name wins, as the library's own lookup does.
    reply.values.emplace(std::string(local_name(nv->name)), nv->value);
  }
  ClearNameValueList(&data);
  if (!fault) return reply;
  auto code = reply.values.find("errorCode");
  if (code == reply.values.end())
    return invalid_gateway_response("SOAP fault without a UPnP error code");
  const std::string& text = code->second;
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n < 0)
    return invalid_gateway_response("errorCode is not a number");
  auto description = reply.values.find("errorDescription");
  reply.fault = SoapFault{n, description == reply.values.end() ? "" : description->second};
  return reply;
}

}  // namespace cv
