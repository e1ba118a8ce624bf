/*
 * Helpers for finding a router by SSDP: one builds the search datagram, one extracts the
 * description address from a reply, and one maps a local address to its network interface. They
 * keep no state and do no sending or receiving themselves.
 */
#include "router/ssdp.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>

namespace cv {

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ssdp_search_request(std::string_view host, std::string_view search_target) {
  std::string r = "M-SEARCH * HTTP/1.1\r\nHOST: ";
  r += host;
  r += "\r\nST: ";
  r += search_target;
  // MX: 1 lets devices spread their answers over up to one second, so a caller has to listen at
  // least that long. The empty line ends the request.
  r += "\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n";
  return r;
}

std::optional<std::string> ssdp_reply_location(std::string_view reply) {
  size_t eol = reply.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view status = trim(reply.substr(0, eol));
  if (!starts_with_nocase(status, "HTTP/1.1 200") && !starts_with_nocase(status, "HTTP/1.0 200"))
    return std::nullopt;
  reply.remove_prefix(eol + 1);
  while (!reply.empty()) {
    eol = reply.find('\n');
    // On a last line without a newline eol is npos: substr takes the rest and the next step
    // empties reply, which ends the loop.
    std::string_view line = reply.substr(0, eol);
    reply.remove_prefix(eol == std::string_view::npos ? reply.size() : eol + 1);
    if (!starts_with_nocase(line, "location:")) continue;
    // 9 is the length of "location:". The first such header decides, and an unacceptable value
    // ends the search.
    std::string_view value = trim(line.substr(9));
    // Only plain HTTP locations: the description is fetched over HTTP.
    if (!starts_with_nocase(value, "http://") || value.size() > 256) return std::nullopt;
    for (char c : value)
      if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f)
        return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

unsigned interface_index_of(const boost::asio::ip::address& address) {
  ifaddrs* list = nullptr;
  // 0 is never a valid interface index, so it stands for both failure and no match.
  if (::getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  for (ifaddrs* i = list; i && !index; i = i->ifa_next) {
    // An interface entry may have no address.
    if (!i->ifa_addr) continue;
    if (address.is_v4() && i->ifa_addr->sa_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      auto bytes = address.to_v4().to_bytes();
      // Both sides are in network byte order, so the bytes compare directly.
      if (std::memcmp(&sa->sin_addr, bytes.data(), 4) == 0) index = ::if_nametoindex(i->ifa_name);
    } else if (address.is_v6() && i->ifa_addr->sa_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      auto bytes = address.to_v6().to_bytes();
      // The scope is not compared, so if two interfaces share a link-local address, the first one
      // listed wins.
      if (std::memcmp(&sa->sin6_addr, bytes.data(), 16) == 0) index = ::if_nametoindex(i->ifa_name);
    }
  }
  ::freeifaddrs(list);
  return index;
}

}  // namespace cv
