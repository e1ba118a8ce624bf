// The SOAP reply reader and the words the user reads for each UPnP refusal.
#include "router/soap_reply.h"

#include <gtest/gtest.h>

#include "router/upnp_errors.h"

namespace cv {
namespace {

// Takes the code as text, not as a number, so that a test can also build a fault with a malformed
// code such as "7x8" or "-1". Both arguments go into the XML unescaped, so a '<' or '&' in them
// would change the envelope itself.
std::string fault(const std::string& code, const std::string& description) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
         "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" + code +
         "</errorCode><errorDescription>" + description +
         "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

// A refusal by the gateway still counts as a successful read: the result holds a reply whose
// `fault` is set. Only a reply that cannot be understood makes the result itself fail, so a caller
// has to check both.
TEST(SoapReply, ReadsValuesAndFaults) {
  // The second argument is the bare action name; the reader looks for that name with "Response"
  // appended. The `s` prefix is never declared in this body, and the reply is accepted all the
  // same.
  auto ok = read_soap_reply(
      "<s:Envelope><s:Body><u:GetExternalIPAddressResponse xmlns:u=\"x\"><NewExternalIPAddress>"
      "2001:db8:ff::1234:5678</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body>"
      "</s:Envelope>",
      "GetExternalIPAddress");
  ASSERT_TRUE(ok) << ok.error().joined();
  EXPECT_FALSE(ok->fault);
  // Longer than the 15 characters the library's wrapper keeps.
  EXPECT_EQ(*ok->value("NewExternalIPAddress"), "2001:db8:ff::1234:5678");
  // An absent output argument fails the lookup, not the read: the envelope was already accepted
  // above, and the error names the argument asked for.
  auto missing = ok->value("UniqueID");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Invalid response from gateway: missing UniqueID");

  auto refused = read_soap_reply(fault("718", "ConflictInMappingEntry"), "AddPortMapping");
  ASSERT_TRUE(refused);
  // Must stop the test when no fault is set, because the next lines dereference it.
  ASSERT_TRUE(refused->fault);
  EXPECT_EQ(refused->fault->code, 718);
  EXPECT_EQ(refused->fault->description, "ConflictInMappingEntry");
}

// The shapes of envelope that gateways send for an action without output arguments.
TEST(SoapReply, AcceptsEachEnvelopeShapeOfASuccess) {
  // In order: a self-closing response; an XML declaration with CRLF between the elements and an
  // open and close pair; other prefixes with a filled Header before the Body; no prefixes at all.
  // The third also holds a `<Fault>` inside a comment, which must not count as a refusal, and a
  // quoted '>' in an attribute, which must not end the tag.
  const std::vector<std::string> good = {
      "<s:Envelope><s:Body><u:AddPortMappingResponse xmlns:u=\"x\"/></s:Body></s:Envelope>",
      "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n"
      "<u:AddPortMappingResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\">"
      "</u:AddPortMappingResponse>\r\n</s:Body>\r\n</s:Envelope>\r\n",
      "<SOAP-ENV:Envelope><SOAP-ENV:Header><h:Session><h:Id>1</h:Id></h:Session></SOAP-ENV:Header>"
      "<!-- <Fault> --><SOAP-ENV:Body><m:AddPortMappingResponse a='>'></m:AddPortMappingResponse>"
      "</SOAP-ENV:Body></SOAP-ENV:Envelope>",
      "<Envelope><Body><AddPortMappingResponse/></Body></Envelope>",
  };
  for (const auto& body : good) {
    auto r = read_soap_reply(body, "AddPortMapping");
    ASSERT_TRUE(r) << body << ": " << r.error().joined();
    EXPECT_FALSE(r->fault) << body;
  }
}

// What is not a SOAP answer to the action is never taken for success: error pages,
// plain text, another action's response, the word "Response" somewhere else.
TEST(SoapReply, RefusesWhatIsNoAnswerToTheAction) {
  struct Bad {
    std::string body;
    const char* message;
  };
  // The two messages tell how far the reader got. Without an Envelope holding a Body it is the
  // first, so `<s:Envelope/>` gives `no_soap`; with a Body that lacks the action's response
  // element it is the second, so an empty Body gives `no_response`.
  const char* no_soap = "Invalid response from gateway: not a SOAP reply";
  const char* no_response = "Invalid response from gateway: missing AddPortMappingResponse";
  // The response element counts only as a whole name inside the Body: in the Header, after a
  // closed Body, with a trailing X or cut off before its tag ends, it is refused. A Fault whose
  // code is missing or not plain digits fails the read instead of being reported as a refusal.
  const std::vector<Bad> bad = {
      {"", "Invalid response from gateway: empty reply"},
      {"hello", no_soap},
      {"Bad Response", no_soap},
      {"<html><body>401 Unauthorized</body></html>", no_soap},
      {"<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head><body>"
       "<h1>Internal Server Error</h1><p>AddPortMappingResponse</p></body></html>",
       no_soap},
      {"<html><body><AddPortMappingResponse/></body></html>", no_soap},
      {"<s:Envelope><s:Header><u:AddPortMappingResponse/></s:Header></s:Envelope>", no_soap},
      {"<s:Envelope/>", no_soap},
      {"<s:Envelope><s:Body></s:Body></s:Envelope>", no_response},
      {"<s:Envelope><s:Body/><u:AddPortMappingResponse/></s:Envelope>", no_response},
      {"<s:Envelope><s:Body><p>AddPortMappingResponse</p></s:Body></s:Envelope>", no_response},
      {"<s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>1.2.3.4"
       "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>",
       no_response},
      {"<s:Envelope><s:Body><u:AddPortMappingResponseX/></s:Body></s:Envelope>", no_response},
      {"<s:Envelope><s:Body><u:AddPortMappingResponse", no_response},
      {fault("7x8", "Nope"), "Invalid response from gateway: errorCode is not a number"},
      {fault("-1", "Nope"), "Invalid response from gateway: errorCode is not a number"},
      {"<s:Envelope><s:Body><s:Fault><faultcode>s:Server</faultcode><faultstring>oops</faultstring>"
       "</s:Fault></s:Body></s:Envelope>",
       "Invalid response from gateway: SOAP fault without a UPnP error code"},
      // An error code outside a Fault is no refusal.
      {"<html><body><errorCode>718</errorCode></body></html>", no_soap},
  };
  // Each body is read as the answer to AddPortMapping, which is why a well-formed
  // GetExternalIPAddressResponse fails here.
  for (const auto& b : bad) {
    auto r = read_soap_reply(b.body, "AddPortMapping");
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error().message(), b.message) << b.body;
  }
}

// The text depends on the pair of action and code, not on the code alone: 714 has its own sentence
// for DeletePortMapping but falls back to the general "Gateway response error 714" for
// AddPortMapping.
TEST(UpnpErrors, EachActionHasItsOwnWords) {
  using A = UpnpAction;
  struct Case {
    A action;
    int code;
    const char* text;
  };
  // The comparison is exact, down to the capitals and final full stops, which differ between
  // actions.
  const std::vector<Case> cases = {
      {A::AddPortMapping, 606, "The client is not authorized to map this port."},
      {A::AddPortMapping, 605, "The description was too long for the gateway to handle."},
      {A::AddPortMapping, 718, "The requested mapping conflicts with a mapping assigned to another client."},
      {A::AddPortMapping, 724, "The gateway requires that the requested internal and external ports are the same."},
      {A::AddPortMapping, 725, "The gateway only supports permanent leases (ie. a `lease_duration` of 0)."},
      {A::GetGenericPortMappingEntry, 606, "The client is not authorized to look up port mappings."},
      {A::GetExternalIPAddress, 606, "The client is not authorized to get the external IP address"},
      {A::DeletePortMapping, 606, "The client is not authorized to remove the port"},
      {A::DeletePortMapping, 714, "The port was not mapped"},
      {A::AddPinhole, 606, "the client is not authorized to perform this firewall operation"},
      {A::UpdatePinhole, 701, "the gateway's pinhole table is full"},
      {A::DeletePinhole, 702, "the gateway's IPv6 firewall is disabled"},
      {A::AddPinhole, 703, "inbound pinholes are not allowed by the gateway"},
      {A::UpdatePinhole, 704, "no pinhole exists with the given id"},
      {A::GetExternalIPAddress, 714, "Gateway response error 714: Detail"},
      {A::AddPortMapping, 714, "Gateway response error 714: Detail"},
      {A::GetGenericPortMappingEntry, 713, "Gateway response error 713: Detail"},
  };
  for (const auto& c : cases) {
    // "Detail" stands for the gateway's own description. It shows up only in the general fallback
    // rows; a pair with its own sentence drops it.
    Error e = upnp_fault_error(c.action, SoapFault{c.code, "Detail"});
    EXPECT_EQ(e.message(), c.text) << upnp_action_name(c.action) << " " << c.code;
    // The number is kept beside the words in both cases, so code can branch on it without matching
    // text.
    EXPECT_EQ(e.code(), c.code);
  }
}

}  // namespace
}  // namespace cv
