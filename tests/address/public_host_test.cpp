// Which hosts and addresses count as reachable from the internet.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "address/public_host.h"

namespace cv {
namespace {

// Each round adds a label of up to 63 bytes, the longest a host name may have, so only the total
// length is under test. For 253 the labels are 63, 63, 63 and 61 bytes with three dots between
// them. A multiple of 64 would end in a dot, because the dot itself fills the last byte and leaves
// no room for another label.
std::string labels_of_length(size_t total) {
  // "aaa...a.aaa...a..." made of valid labels, exactly `total` bytes long.
  std::string out;
  while (out.size() < total) {
    if (!out.empty()) out += '.';
    size_t room = total - out.size();
    out += std::string(std::min<size_t>(room, 63), 'a');
  }
  return out;
}

TEST(PublicHost, Table) {
  struct Case {
    std::string host;
    bool public_host;
  };
  const std::vector<Case> cases = {
      // IPv4 networks and their edges.
      {"11.0.0.1", true},       {"8.8.8.8", true},          {"0.0.0.0", false},
      {"0.255.255.255", false}, {"10.1.2.3", false},        {"100.63.255.255", true},
      {"100.64.0.1", false},    {"100.127.255.255", false}, {"100.128.0.0", true},
      {"127.0.0.1", false},     {"169.254.1.1", false},     {"172.15.0.1", true},
      {"172.16.0.1", false},    {"172.31.255.255", false},  {"172.32.0.1", true},
      {"192.0.2.1", false},     {"192.0.0.1", true},        {"198.18.0.1", true},
      {"192.168.1.5", false},   {"198.51.100.7", false},    {"198.51.99.1", true},
      {"203.0.113.5", false},   {"224.0.0.1", false},       {"239.255.255.255", false},
      {"240.0.0.1", false},     {"255.255.255.255", false}, {"223.255.255.255", true},
      // IPv6.
      {"2a00::1", true},        {"3fff:ffff::1", true},     {"2001:db8::1", false},
      {"2001:db9::1", true},    {"fd00::1", false},         {"fe80::1", false},
      {"::1", false},           {"::", false},              {"::ffff:11.0.0.1", false},
      {"ff02::1", false},       {"4000::1", false},         {"[2001:db8::1]", false},
      {"[2a00::1]", false},
      // Names.
      {"example.com", true},    {"a-b.example", true},      {"xn--bcher-kva.example", true},
      {"EXAMPLE.COM", true},    {"localhost", false},       {"example.com.", false},
      {".example.com", false},  {"a..b", false},            {"-a.example", false},
      {"a-.example", false},    {"a_b.example", false},     {"a b.example", false},
      {"b\xc3\xbc.example", false}, {"", false},            {"300.1.2.3", true},
      {"1.2.3", true},          {"01.2.3.4", true},         {"example.com:443", false},
      {std::string(63, 'a') + ".com", true},                {std::string(64, 'a') + ".com", false},
      {labels_of_length(253), true},                        {labels_of_length(254), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_host(c.host), c.public_host) << c.host;
}

TEST(PublicIp, BothFamilies) {
  in_addr a4;
  // The conversion must return 1 before the address is used, since a failed one leaves a4 without
  // a value.
  ASSERT_EQ(inet_pton(AF_INET, "100.64.0.0", &a4), 1);
  EXPECT_FALSE(is_public_ip(a4));
  ASSERT_EQ(inet_pton(AF_INET, "1.1.1.1", &a4), 1);
  EXPECT_TRUE(is_public_ip(a4));
  in6_addr a6;
  // This lies at the far end of 2001:db8::/32, so a check of the first address alone would not do.
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8:ffff::", &a6), 1);
  EXPECT_FALSE(is_public_ip(a6));
  ASSERT_EQ(inet_pton(AF_INET6, "2606:4700::1111", &a6), 1);
  EXPECT_TRUE(is_public_ip(a6));
}

}  // namespace
}  // namespace cv
