// The edge configuration, byte for byte.
#include "edge/caddy_config.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

// The 64 characters appear unchanged in the expected X-Corvantis-Edge value, which is why the
// expected texts below are split and joined around kKey.
const std::string kKey(64, 'a');

// Whole texts are compared, so member order and spacing count as well as values: the expected JSON
// has no white space and its keys stand in alphabetical order at every level (admin, apps,
// logging, storage). A new setting has to be entered at its sorted place in both cases.
TEST(CaddyConfigTest, WritesTheExactConfiguration) {
  struct Case {
    const char* what;
    EdgeConfigInput input;
    std::string expected;
  };
  // The two cases differ in port, directory, kind of host and source list. Port 18741 or 18800
  // moves both the Host header and the dial address, while 18743 stays. An empty source list gives
  // one route matched on the host alone; a network adds remote_ip to that match and a second route
  // without a match, which answers 403 to whatever the first let through.
  const std::vector<Case> cases = {
      {"domain name, every client",
       {"example.com", 18741, "/data", {}, kKey, "https://acme.test/dir"},
       R"({"admin":{"disabled":true},"apps":{"http":{"https_port":18743,"servers":{"dashboard":{)"
       R"("automatic_https":{"disable_redirects":true},"listen":["127.0.0.1:18743"],)"
       R"("listener_wrappers":[{"allow":["127.0.0.1/32"],"wrapper":"proxy_protocol"},{"wrapper":"tls"}],)"
       R"("routes":[{"handle":[{"handler":"reverse_proxy","headers":{"request":{"set":{)"
       R"("Host":["127.0.0.1:18741"],"X-Corvantis-Authority":["example.com"],"X-Corvantis-Edge":[")" +
           kKey +
           R"("]}}},"upstreams":[{"dial":"127.0.0.1:18741"}]}],"match":[{"host":["example.com"]}]}],)"
           R"("tls_connection_policies":[{"default_sni":"example.com"}]}}},)"
           R"("tls":{"automation":{"policies":[{"issuers":[{"ca":"https://acme.test/dir",)"
           R"("challenges":{"http":{"disabled":true},"tls-alpn":{"alternate_port":18743}},"module":"acme"}],)"
           R"("subjects":["example.com"]}]},"certificates":{"automate":["example.com"]}}},)"
           R"("logging":{"logs":{"default":{"writer":{"filename":"/data/tls/https.log","output":"file",)"
           R"("roll_keep":2,"roll_size_mb":2}}}},"storage":{"module":"file_system","root":"/data/tls/certificates"}})"},
      {"IP host, one allowed network",
       {"203.0.113.10", 18800, "/d", {"198.51.100.0/24"}, kKey, "https://acme.test/dir"},
       R"({"admin":{"disabled":true},"apps":{"http":{"https_port":18743,"servers":{"dashboard":{)"
       R"("automatic_https":{"disable_redirects":true},"listen":["127.0.0.1:18743"],)"
       R"("listener_wrappers":[{"allow":["127.0.0.1/32"],"wrapper":"proxy_protocol"},{"wrapper":"tls"}],)"
       R"("routes":[{"handle":[{"handler":"reverse_proxy","headers":{"request":{"set":{)"
       R"("Host":["127.0.0.1:18800"],"X-Corvantis-Authority":["203.0.113.10"],"X-Corvantis-Edge":[")" +
           kKey +
           R"("]}}},"upstreams":[{"dial":"127.0.0.1:18800"}]}],)"
           R"("match":[{"host":["203.0.113.10"],"remote_ip":{"ranges":["198.51.100.0/24"]}}]},)"
           R"({"handle":[{"handler":"static_response","status_code":403}]}],)"
           R"("tls_connection_policies":[{"default_sni":"203.0.113.10"}]}}},)"
           R"("tls":{"automation":{"policies":[{"issuers":[{"ca":"https://acme.test/dir",)"
           R"("challenges":{"http":{"disabled":true},"tls-alpn":{"alternate_port":18743}},"module":"acme",)"
           R"("profile":"shortlived"}],"subjects":["203.0.113.10"]}]},"certificates":{"automate":["203.0.113.10"]}}},)"
           R"("logging":{"logs":{"default":{"writer":{"filename":"/d/tls/https.log","output":"file",)"
           R"("roll_keep":2,"roll_size_mb":2}}}},"storage":{"module":"file_system","root":"/d/tls/certificates"}})"},
  };
  for (const auto& c : cases) {
    auto text = caddy_config_text(c.input);
    ASSERT_TRUE(text) << c.what;
    EXPECT_EQ(*text, c.expected) << c.what;
    // A second call has to give the same bytes, so nothing kept from the first call and no
    // unstable order may reach the text.
    EXPECT_EQ(caddy_config_text(c.input).value(), *text) << c.what << ": same inputs, same bytes";
  }
}

TEST(CaddyConfigTest, ShortLivedProfileOnlyForIpLiterals) {
  struct Case {
    const char* host;
    bool profile;
  };
  // 10.example.com starts like an address but is a name, so a leading number alone must not select
  // the profile.
  const std::vector<Case> cases = {
      {"2001:db8::10", true}, {"203.0.113.10", true}, {"edge.example.org", false},
      {"10.example.com", false}};
  for (const auto& c : cases) {
    EdgeConfigInput in{c.host, 18741, "/data", {}, kKey, "https://acme.test/dir"};
    std::string text = caddy_config_text(in).value();
    // The searched text runs to the closing brace, so it matches only when profile directly
    // follows module and ends the issuer object.
    EXPECT_EQ(text.find(R"("module":"acme","profile":"shortlived"})") != std::string::npos, c.profile)
        << c.host;
  }
}

TEST(CaddyConfigTest, RefusesADataDirectoryThatIsNotUtf8) {
  // The byte 0xff occurs in no valid UTF-8 sequence, so this path cannot be written as JSON text.
  EdgeConfigInput in{"example.com", 18741, "/data/\xff", {}, kKey, "https://acme.test/dir"};
  auto text = caddy_config_text(in);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), kEdgePathNotUtf8Text);
}

}  // namespace
}  // namespace cv
