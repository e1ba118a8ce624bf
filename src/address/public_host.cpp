/*
 * Decides from the text or bytes alone whether a host counts as public. IPv4 addresses are tested
 * against a list of excluded networks, IPv6 addresses against one allowed block with one
 * exception. A host string is tried as IPv4, then as IPv6, and only then as a domain name, so the
 * verdict on an address is final.
 */
#include "address/public_host.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

namespace cv {
namespace {

bool in_v4(uint32_t addr, uint32_t net, int prefix) {
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (addr & mask) == (net & mask);
}

constexpr uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a << 24 | b << 16 | c << 8 | d;
}

struct V4Net {
  uint32_t net;
  int prefix;
};

constexpr V4Net kNonPublicV4[] = {
    {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},    {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 2, 0), 24},   {v4(192, 168, 0, 0), 16},  {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 4},     {v4(240, 0, 0, 0), 4},
};

bool label_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool is_public_ip(const in_addr& addr) {
  // The table holds host-order values, so the address is converted before masking.
  uint32_t a = ntohl(addr.s_addr);
  for (const auto& n : kNonPublicV4)
    if (in_v4(a, n.net, n.prefix)) return false;
  return true;
}

bool is_public_ip(const in6_addr& addr) {
  const uint8_t* b = addr.s6_addr;
  if ((b[0] & 0xe0) != 0x20) return false;  // 2000::/3
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  return true;
}

bool is_public_ip(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    in_addr v4;
    std::memcpy(&v4, bytes.data(), bytes.size());
    return is_public_ip(v4);
  }
  auto bytes = address.to_v6().to_bytes();
  in6_addr v6;
  std::memcpy(&v6, bytes.data(), bytes.size());
  return is_public_ip(v6);
}

bool is_public_host(std::string_view host) {
  // inet_pton wants a terminated string; anything longer than an address text is
  // not an address.
  if (host.size() < INET6_ADDRSTRLEN && host.find('\0') == std::string_view::npos) {
    char text[INET6_ADDRSTRLEN];
    std::memcpy(text, host.data(), host.size());
    text[host.size()] = '\0';
    in_addr a4;
    if (inet_pton(AF_INET, text, &a4) == 1) return is_public_ip(a4);
    in6_addr a6;
    if (inet_pton(AF_INET6, text, &a6) == 1) return is_public_ip(a6);
  }
  if (host.size() > 253 || host.find('.') == std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A leading, doubled or trailing dot gives an empty label, so "example.com." is refused.
    // Testing for that first keeps front() and back() valid.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (unsigned char c : label)
      if (!label_char(c)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace cv
