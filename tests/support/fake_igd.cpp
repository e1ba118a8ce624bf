#include "support/fake_igd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cv::test {

namespace {

// The version goes into the three device types and the WANIPConnection service, while
// WANCommonInterfaceConfig stays at 1 in both forms. With v1 set the firewall service is left out
// entirely, so a client finds no control URL for IPv6 pinholes.
std::string description(bool v1) {
  std::string wan = v1 ? "urn:schemas-upnp-org:service:WANIPConnection:1"
                       : "urn:schemas-upnp-org:service:WANIPConnection:2";
  std::string firewall =
      v1 ? ""
         : "<service><serviceType>urn:schemas-upnp-org:service:WANIPv6FirewallControl:1"
           "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPv6Firewall1</serviceId>"
           "<controlURL>/ctl/IP6FCtl</controlURL><eventSubURL>/evt/IP6FCtl</eventSubURL>"
           "<SCPDURL>/WANIP6FC.xml</SCPDURL></service>";
  std::string version = v1 ? "1" : "2";
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion>"
         "<major>1</major><minor>1</minor></specVersion><device><deviceType>"
         "urn:schemas-upnp-org:device:InternetGatewayDevice:" + version +
         "</deviceType><friendlyName>fake</friendlyName><deviceList><device><deviceType>"
         "urn:schemas-upnp-org:device:WANDevice:" + version + "</deviceType><serviceList><service>"
         "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg"
         "</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>"
         "</service></serviceList><deviceList><device><deviceType>"
         "urn:schemas-upnp-org:device:WANConnectionDevice:" + version +
         "</deviceType><serviceList><service><serviceType>" + wan +
         "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>"
         "/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml"
         "</SCPDURL></service>" + firewall +
         "</serviceList></device></deviceList></device></deviceList></device></root>";
}

std::string envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" + inner +
         "</s:Body></s:Envelope>";
}

// UPnP reports a failed action as a SOAP fault under HTTP status 500, so `code` appears only in
// the body: fault(713, ...) is a 500 reply with errorCode 713.
ScriptedResponse fault(int code, const std::string& description) {
  ScriptedResponse r;
  r.status = 500;
  r.headers = {{"Content-Type", "text/xml"}};
  r.body = envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                    "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                    std::to_string(code) + "</errorCode><errorDescription>" + description +
                    "</errorDescription></UPnPError></detail></s:Fault>");
  return r;
}

// A plain text search, not an XML parse: the tag must have no prefix or attributes, and a missing
// element gives "" just as an empty one does. Entities stay escaped, so a value can be put back
// into XML as it is.
std::string element(const std::string& body, const std::string& name) {
  size_t start = body.find("<" + name + ">");
  if (start == std::string::npos) return "";
  // The 2 stands for the angle brackets: the value of <NewEnabled> starts 10 + 2 characters after
  // its "<".
  start += name.size() + 2;
  size_t end = body.find("</" + name + ">", start);
  return end == std::string::npos ? "" : body.substr(start, end - start);
}

// `service` is the type the client named in its own request, so the reply's namespace matches
// whichever WANIPConnection version was called.
ScriptedResponse success(const std::string& action, const std::string& service,
                         const std::string& values) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", "text/xml"}};
  r.body = envelope("<u:" + action + "Response xmlns:u=\"" + service + "\">" + values + "</u:" +
                    action + "Response>");
  return r;
}

}  // namespace

// http_ is declared after the options, counter, mutex and mapping, so all that answer() uses
// exists before the server can call it. The SSDP thread starts last, once its socket is bound and
// http_ can give a URL.
FakeIgd::FakeIgd(FakeIgdOptions options)
    : options_(std::move(options)), http_([this](const ScriptedRequest& r) { return answer(r); }) {
  ssdp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ssdp_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // The bind asked for port 0, so the kernel chose a free one; it has to be read back for
  // ssdp_endpoint().
  socklen_t len = sizeof sa;
  ::getsockname(ssdp_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  ssdp_port_ = ntohs(sa.sin_port);
  ssdp_thread_ = std::thread([this] { serve_ssdp(); });
}

FakeIgd::~FakeIgd() {
  // The shutdown wakes the thread's recvfrom; the descriptor is closed only once the
  // thread has let it go (closing it under a blocked call races its reuse).
  ::shutdown(ssdp_fd_, SHUT_RDWR);
  ssdp_thread_.join();
  ::close(ssdp_fd_);
}

boost::asio::ip::udp::endpoint FakeIgd::ssdp_endpoint() const {
  return {boost::asio::ip::make_address_v4("127.0.0.1"), ssdp_port_};
}

void FakeIgd::serve_ssdp() {
  char buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(ssdp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    // Only the start of the datagram is looked at. The search target is not, so every M-SEARCH
    // gets the same InternetGatewayDevice:1 reply, even when the description announces version 2.
    if (std::string(buf, static_cast<size_t>(n)).rfind("M-SEARCH", 0) != 0) continue;
    std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
                        "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nUSN: uuid:fake\r\n"
                        "EXT:\r\nSERVER: fake UPnP/1.1\r\nLOCATION: " + http_.url("/rootDesc.xml") +
                        "\r\n\r\n";
    for (int i = 0; i < 2; ++i)
      ::sendto(ssdp_fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

ScriptedResponse FakeIgd::answer(const ScriptedRequest& request) {
  if (request.target == "/rootDesc.xml") {
    ScriptedResponse r;
    r.headers = {{"Content-Type", "text/xml"}};
    r.body = description(options_.igd_v1);
    return r;
  }
  std::string soap_action = request.header("soapaction");
  size_t hash = soap_action.find('#');
  std::string action = hash == std::string::npos ? "" : soap_action.substr(hash + 1);
  while (!action.empty() && (action.back() == '"' || action.back() == ' ')) action.pop_back();
  std::string service = hash == std::string::npos ? "" : soap_action.substr(1, hash - 1);
  int n = ++control_requests_;
  if (options_.stall_from && n >= options_.stall_from) {
    ScriptedResponse r;
    r.delay_before_headers = options_.stall;
    r.content_length = 100;
    r.cut_after = 0;
    return r;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (action == "GetGenericPortMappingEntry") {
    if (mapping_.empty() || element(request.body, "NewPortMappingIndex") != "0")
      return fault(713, "SpecifiedArrayIndexInvalid");
    return success(action, service, mapping_);
  }
  if (action == "AddPortMapping") {
    if (options_.add_html_error_from && ++add_requests_ >= options_.add_html_error_from) {
      ScriptedResponse r;
      r.status = 500;
      r.headers = {{"Content-Type", "text/html"}};
      r.body = "<html><head><title>500 Internal Server Error</title></head><body>"
               "<h1>Internal Server Error</h1></body></html>";
      return r;
    }
    if (options_.add_fault) return fault(options_.add_fault, "OnlyPermanentLeasesSupported");
    mapping_.clear();
    for (const char* name : {"NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort",
                             "NewInternalClient", "NewEnabled", "NewPortMappingDescription",
                             "NewLeaseDuration"})
      mapping_ += std::string("<") + name + ">" + element(request.body, name) + "</" + name + ">";
    return success(action, service, "");
  }
  if (action == "GetExternalIPAddress")
    return success(action, service,
                   "<NewExternalIPAddress>" + options_.external_ip + "</NewExternalIPAddress>");
  if (action == "DeletePortMapping") {
    mapping_.clear();
    return success(action, service, "");
  }
  if (action == "AddPinhole") return success(action, service, "<UniqueID>7</UniqueID>");
  return fault(401, "Invalid Action");
}

std::vector<std::string> FakeIgd::actions() const {
  std::vector<std::string> out;
  for (const auto& r : http_.requests()) {
    std::string a = r.header("soapaction");
    size_t hash = a.find('#');
    if (hash == std::string::npos) continue;
    a = a.substr(hash + 1);
    while (!a.empty() && (a.back() == '"' || a.back() == ' ')) a.pop_back();
    out.push_back(a);
  }
  return out;
}

size_t FakeIgd::description_reads() const {
  size_t n = 0;
  for (const auto& r : http_.requests()) n += r.target == "/rootDesc.xml";
  return n;
}

}  // namespace cv::test
