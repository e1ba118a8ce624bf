/*
 * Finds the LAN's Internet gateway by multicast search and sends it SOAP control requests.
 * Discovery turns a search reply into a description address, fetches that document and distils it
 * into a UpnpGateway, which every later operation takes by value. Those operations build an
 * argument list and go through wan_call or firewall_call into soap_call, where the blocking
 * library call runs on the long-job pool and races a timer. Nothing is remembered here between
 * calls, so the caller keeps the gateway and any pinhole id.
 */
#include "router/upnp.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "router/long_call.h"
#include "router/soap_reply.h"
#include "router/ssdp.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;
namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

namespace {

using Args = std::vector<std::pair<std::string, std::string>>;

// UDP searches can get lost, so they are repeated at this interval: a limit of 2500 ms sends them
// at about 0, 1000 and 2000 ms.
constexpr Millis kSearchRepeat{1000};
constexpr uint16_t kSsdpPort = 1900;

// The cast to unsigned char matters because std::toupper is undefined for negative values, which a
// plain char above 127 can be.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The client's own words for a request that did not get through.
Error transport_error() { return Error(strupnperror(UPNPCOMMAND_HTTP_ERROR)); }

// Strict parse: the whole text must be digits. "8443" gives 8443, while "", " 80", "80x" and "-1"
// fail in from_chars or leave characters over, and "70000" parses but fails the range test.
// Parsing into a wider unsigned is what lets that last case be seen before the narrowing cast.
Result<uint16_t> read_u16(const SoapReply& reply, const std::string& name) {
  std::string text = CV_TRY(reply.value(name));
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n > 65535)
    return invalid_gateway_response(name + " is not a 16-bit number");
  return static_cast<uint16_t>(n);
}

// One control request: on the long-job pool through simpleUPnPcommand (whose reply
// keeps the SOAP fault's description), read by our own reader, bounded by
// `router_request`.
Task<Result<SoapReply>> soap_call(std::string url, std::string service, UpnpAction action,
                                  Args args) {
  // A gateway without the firewall service has an empty firewall_url, so pinhole calls for it end
  // here without a request being sent.
  if (url.empty()) co_return Error(kNoFirewallServiceText);
  // Everything is captured by copy because the job can still be running on the pool after the time
  // limit has ended this coroutine and destroyed its frame.
  auto job = [url, service, action, args]() -> Result<SoapReply> {
    // The entries only borrow character pointers from the job's own args. The loop binds by
    // reference for that reason: pointers into a per-iteration copy would dangle before the call.
    std::vector<UPNParg> raw;
    for (const auto& [name, value] : args) raw.push_back({name.c_str(), value.c_str()});
    // The library walks the array until it meets a null name, so this entry must come last.
    raw.push_back({nullptr, nullptr});
    int size = 0;
    // With -1 as the socket, the library opens its own connection to the URL. The returned buffer
    // is malloc'ed and belongs to us, hence the free below.
    char* body = simpleUPnPcommand(-1, url.c_str(), service.c_str(), upnp_action_name(action),
                                   raw.data(), &size);
    if (!body) return transport_error();
    // Copied into a std::string, whose terminating NUL the reader relies on (see
    // read_soap_reply): the library's own buffer carries none.
    std::string text(body, size > 0 ? static_cast<size_t>(size) : 0);
    std::free(body);
    return read_soap_reply(text, upnp_action_name(action));
  };
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, limits().router_request);
  auto call = run_long_abandonable(std::move(job));
  // Whichever side finishes first wins and the other is cancelled. Index 1 means the timer won; an
  // empty first alternative means the job delivered no result. Both are reported like a request
  // that did not get through.
  auto got = co_await (std::move(call) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() == 1 || !std::get<0>(got)) co_return transport_error();
  Result<SoapReply> reply = std::move(*std::get<0>(got));
  if (!reply) co_return std::move(reply).error();
  // read_soap_reply returns a fault as a successful read, so it becomes an error only here. The
  // error carries the UPnP code, which the ownership scan uses to recognise the end of the table.
  if (reply->fault) co_return upnp_fault_error(action, *reply->fault);
  co_return std::move(*reply);
}

// Not a coroutine itself: soap_call takes its strings by value, so they are copied before this
// returns and the reference to the gateway need not outlive the call.
Task<Result<SoapReply>> wan_call(const UpnpGateway& g, UpnpAction action, Args args) {
  return soap_call(g.control_url, g.service_type, action, std::move(args));
}
Task<Result<SoapReply>> firewall_call(const UpnpGateway& g, UpnpAction action, Args args) {
  return soap_call(g.firewall_url, g.firewall_service_type, action, std::move(args));
}

// Reads the device description at `location`; nullopt unless it is an IGD with a
// WANIPConnection or WANPPPConnection service. Fetched and parsed in two steps (what
// UPNP_GetIGDFromUrl does in one) so that the parser gets a buffer of our own.
std::optional<UpnpGateway> read_description(const std::string& location) {
  // This fetch blocks, which is why discovery runs the whole function as a pool job.
  int size = 0;
  void* raw = miniwget(location.c_str(), &size, 0, nullptr);
  if (!raw) return std::nullopt;
  std::string xml(static_cast<const char*>(raw), size > 0 ? static_cast<size_t>(size) : 0);
  std::free(raw);
  IGDdatas data{};
  // NUL-terminated on purpose: the library's XML reader (Debian's miniupnpc 2.2.4)
  // reads one byte past the end it is given when the document stops inside a
  // prefixed element name ("<a:"). The fetch's own buffer has no terminator, so a
  // device could make it read past that allocation; the string's NUL absorbs it.
  parserootdesc(xml.c_str(), static_cast<int>(xml.size()), &data);
  // Control URLs in a description may be relative; this resolves them into allocated absolute
  // ones, using the description's location.
  UPNPUrls urls{};
  GetUPNPUrls(&urls, &data, location.c_str(), 0);
  std::optional<UpnpGateway> gateway;
  std::string type = data.first.servicetype;
  // Matching the name between colons accepts any version, so both "...:service:WANIPConnection:1"
  // and "...:WANIPConnection:2" pass.
  if (urls.controlURL && *urls.controlURL &&
      (type.find(":WANIPConnection:") != std::string::npos ||
       type.find(":WANPPPConnection:") != std::string::npos)) {
    gateway = UpnpGateway{urls.controlURL, type, "", ""};
    if (data.IPv6FC.servicetype[0] && urls.controlURL_6FC && *urls.controlURL_6FC) {
      gateway->firewall_url = urls.controlURL_6FC;
      gateway->firewall_service_type = data.IPv6FC.servicetype;
    }
  }
  // Must stay after the copies into the gateway's strings, since it frees the URLs they were read
  // from. It runs for rejected descriptions too.
  FreeUPNPUrls(&urls);
  return gateway;
}

}  // namespace

// Alternates between sending searches and waiting for replies until one leads to a usable
// description. The single deadline covers both the searching and the description fetches.
Task<std::optional<UpnpGateway>> discover_upnp_gateway(ip::address local, Millis limit,
                                                       RouterSeams seams) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = Clock::now() + limit;
  bool v6 = local.is_v6();
  ip::udp::socket socket(ex);
  boost::system::error_code ec;
  ip::udp::endpoint target;
  std::string host;
  // A seam target replaces the multicast group, and the interface selection and bind below are
  // skipped with it.
  if (seams.ssdp_target) {
    target = *seams.ssdp_target;
    host = target.address().to_string() + ":" + std::to_string(target.port());
  } else if (v6) {
    // Search on the interface that carries the publication's address.
    ip::address_v6 group = ip::make_address_v6("ff02::c");
    // ff02::c is link-local, so the address alone does not say which link to use; the scope id
    // does.
    group.scope_id(interface_index_of(local));
    target = ip::udp::endpoint(group, kSsdpPort);
    host = "[ff02::c]:1900";
  } else {
    target = ip::udp::endpoint(ip::make_address_v4("239.255.255.250"), kSsdpPort);
    host = "239.255.255.250:1900";
  }
  socket.open(target.protocol(), ec);
  if (!ec && !seams.ssdp_target) {
    if (v6 && target.address().to_v6().scope_id())
      socket.set_option(ip::multicast::outbound_interface(
                            static_cast<unsigned>(target.address().to_v6().scope_id())), ec);
    else if (!v6 && !local.is_unspecified())
      socket.set_option(ip::multicast::outbound_interface(local.to_v4()), ec);
    // Binding to the local address with port 0 takes an ephemeral port on which the unicast
    // replies arrive. A failure in any setup step leaves ec set and ends as "no gateway found".
    if (!ec) socket.bind(ip::udp::endpoint(local, 0), ec);
  }
  if (ec) co_return std::nullopt;

  const std::vector<std::string> searches = {
      ssdp_search_request(host, "urn:schemas-upnp-org:device:InternetGatewayDevice:2"),
      ssdp_search_request(host, "urn:schemas-upnp-org:device:InternetGatewayDevice:1")};
  std::set<std::string> seen;
  std::array<char, 2048> buf;
  asio::steady_timer timer(ex);
  auto next_search = Clock::now();
  while (Clock::now() < deadline) {
    if (Clock::now() >= next_search) {
      // Send errors are dropped: a failed send costs one round, and the next repeat tries again.
      for (const auto& s : searches)
        co_await socket.async_send_to(asio::buffer(s), target, asio::as_tuple(asio::use_awaitable));
      next_search = Clock::now() + kSearchRepeat;
    }
    // Wakes for the earlier of the two events. With a 2500 ms limit, after the search at 2000 ms
    // the next is due at 3000, so the wait ends at 2500.
    timer.expires_at(std::min(deadline, next_search));
    ip::udp::endpoint from;
    auto got = co_await (socket.async_receive_from(asio::buffer(buf), from,
                                                   asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 1) continue;
    auto [rec, n] = std::get<0>(got);
    if (rec) continue;
    auto location = ssdp_reply_location(std::string_view(buf.data(), n));
    // A device answers each search (and repeats itself): read each location once.
    if (!location || !seen.insert(*location).second) continue;
    auto job = [where = *location] { return read_description(where); };
    // The same timer now guards the fetch, up to the overall deadline. No searches go out
    // meanwhile, and if it fires the discovery is over.
    timer.expires_at(deadline);
    auto fetch = run_long_abandonable(std::move(job));
    auto read = co_await (std::move(fetch) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (read.index() == 1) break;
    // The outer test is whether the job delivered a result, the inner one whether the description
    // was a usable gateway. If either fails, the loop goes on to the next reply.
    if (auto& gateway = std::get<0>(read); gateway && *gateway) co_return std::move(**gateway);
  }
  co_return std::nullopt;
}

// Walks the mapping table one request at a time; the first entry with the same external port and
// protocol decides. With three unrelated mappings, indexes 0 to 2 are skipped and index 3 draws
// fault 713, giving NotMapped. Any other failure is returned as an error, so an unreadable table
// is not mistaken for a free port.
Task<Result<PortOwnership>> verify_router_port_ownership(UpnpGateway gateway, RouterEndpoint local,
                                                         std::string description,
                                                         uint16_t external, std::string protocol) {
  constexpr int kSpecifiedArrayIndexInvalid = 713;
  constexpr int kHighestIndex = 255;
  std::string wanted_protocol = upper(protocol);
  std::string client = local.address.to_string();
  for (int index = 0; index <= kHighestIndex; ++index) {
    Args args{{"NewPortMappingIndex", std::to_string(index)}};
    auto entry = co_await wan_call(gateway, UpnpAction::GetGenericPortMappingEntry, std::move(args));
    if (!entry) {
      if (entry.error().code() == kSpecifiedArrayIndexInvalid) co_return PortOwnership::NotMapped;
      co_return std::move(entry).error();
    }
    auto port = read_u16(*entry, "NewExternalPort");
    if (!port) co_return std::move(port).error();
    auto proto = entry->value("NewProtocol");
    if (!proto) co_return std::move(proto).error();
    // TCP and UDP mappings of one port are separate entries, so both fields must match. Both
    // protocol names are upper-cased, making the comparison independent of the gateway's spelling.
    if (*port != external || upper(*proto) != wanted_protocol) continue;
    auto internal = read_u16(*entry, "NewInternalPort");
    auto owner = entry->value("NewInternalClient");
    auto label = entry->value("NewPortMappingDescription");
    // A missing or malformed field makes the entry count as foreign instead of failing the read:
    // ownership is claimed only on a full match.
    if (internal && owner && label && *label == description && *internal == local.port &&
        *owner == client)
      co_return PortOwnership::MappedByUs;
    co_return Error(kForeignMappingText);
  }
  // All 256 indexes answered without a match or an end, so the port's state is unknown and
  // NotMapped would be unfounded.
  co_return Error(kTooManyMappingsText);
}

// Does not look at existing entries; verify_router_port_ownership is the call that does. The lease
// is 180 seconds, so the mapping has to be requested again to outlast it.
Task<Status> upnp_add_port_mapping(UpnpGateway gateway, RouterEndpoint local,
                                   std::string description, uint16_t external,
                                   std::string protocol) {
  Args args{{"NewRemoteHost", ""},
            {"NewExternalPort", std::to_string(external)},
            {"NewProtocol", upper(protocol)},
            {"NewInternalPort", std::to_string(local.port)},
            {"NewInternalClient", local.address.to_string()},
            {"NewEnabled", "1"},
            {"NewPortMappingDescription", description},
            {"NewLeaseDuration", std::to_string(kUpnpLeaseSeconds)}};
  auto reply = co_await wan_call(gateway, UpnpAction::AddPortMapping, std::move(args));
  if (!reply) co_return std::move(reply).error();
  co_return Status{};
}

// Names the entry by external port and protocol alone, with no ownership test, so the caller must
// already know that the mapping is its own.
Task<Status> upnp_delete_port_mapping(UpnpGateway gateway, uint16_t external, std::string protocol) {
  Args args{{"NewRemoteHost", ""},
            {"NewExternalPort", std::to_string(external)},
            {"NewProtocol", upper(protocol)}};
  auto reply = co_await wan_call(gateway, UpnpAction::DeletePortMapping, std::move(args));
  if (!reply) co_return std::move(reply).error();
  co_return Status{};
}

Task<Result<ip::address>> upnp_external_address(UpnpGateway gateway) {
  Args none;
  auto reply = co_await wan_call(gateway, UpnpAction::GetExternalIPAddress, std::move(none));
  if (!reply) co_return std::move(reply).error();
  auto text = reply->value("NewExternalIPAddress");
  if (!text) co_return std::move(text).error();
  boost::system::error_code ec;
  // The error_code overload keeps malformed router text from throwing; it becomes an ordinary
  // error below.
  ip::address address = ip::make_address(*text, ec);
  if (ec) co_return invalid_gateway_response("NewExternalIPAddress is not an IP address");
  co_return address;
}

// The returned UniqueID is the only handle that the update and delete calls take, so the caller
// must keep it. The protocol goes out as its IP number, 17 for UDP and 6 for TCP, and the
// comparison expects lowercase "udp".
Task<Result<uint16_t>> upnp_add_pinhole(UpnpGateway gateway, RouterEndpoint local,
                                        std::string protocol) {
  Args args{{"RemoteHost", ""},
            {"RemotePort", "0"},
            {"InternalClient", local.address.to_string()},
            {"InternalPort", std::to_string(local.port)},
            {"Protocol", protocol == "udp" ? "17" : "6"},
            {"LeaseTime", std::to_string(kUpnpLeaseSeconds)}};
  auto reply = co_await firewall_call(gateway, UpnpAction::AddPinhole, std::move(args));
  if (!reply) co_return std::move(reply).error();
  co_return read_u16(*reply, "UniqueID");
}

// Asks for a fresh 180 seconds on an existing pinhole. The argument is named NewLeaseTime here but
// LeaseTime in AddPinhole; the two are not interchangeable.
Task<Status> upnp_update_pinhole(UpnpGateway gateway, uint16_t unique_id) {
  Args args{{"UniqueID", std::to_string(unique_id)},
            {"NewLeaseTime", std::to_string(kUpnpLeaseSeconds)}};
  auto reply = co_await firewall_call(gateway, UpnpAction::UpdatePinhole, std::move(args));
  if (!reply) co_return std::move(reply).error();
  co_return Status{};
}

// Success means a matching response without a fault; the reply's values are not read.
Task<Status> upnp_delete_pinhole(UpnpGateway gateway, uint16_t unique_id) {
  Args args{{"UniqueID", std::to_string(unique_id)}};
  auto reply = co_await firewall_call(gateway, UpnpAction::DeletePinhole, std::move(args));
  if (!reply) co_return std::move(reply).error();
  co_return Status{};
}

}  // namespace cv
