// The account-service origin and the plan reply: which origins and gateways pass,
// what the dashboard keeps of a plan, and the installation's account page link.
#include "proxy/origin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <boost/url/parse.hpp>

#include "proxy/plan.h"

namespace cv {
namespace {

TEST(ProxyOrigin, BareHttpsOriginsAndLoopbackTestServersOnly) {
  struct Case {
    const char* text;
    bool allow_loopback_http;
    const char* normalised;  // nullptr: refused with the origin sentence
  };
  const std::vector<Case> cases = {
      {"https://account.example.test", false, "https://account.example.test/"},
      {"https://account.example.test/", true, "https://account.example.test/"},
      {"https://account.example.test:8443/", false, "https://account.example.test:8443/"},
      {"http://localhost:8787/", true, "http://localhost:8787/"},
      {"http://127.0.0.1:9000/", true, "http://127.0.0.1:9000/"},
      {"http://127.0.0.1", true, "http://127.0.0.1/"},
      // A plain-HTTP gateway is only allowed beside a plain-HTTP test origin.
      {"http://127.0.0.1:9000/", false, nullptr},
      {"http://localhost:8787/base", true, nullptr},
      {"https://account.example.test/base", false, nullptr},
      {"https://user@account.example.test/", false, nullptr},
      {"https://user:secret@account.example.test/", false, nullptr},
      {"https://:secret@account.example.test/", false, nullptr},
      {"https://account.example.test/?q=1", false, nullptr},
      {"https://account.example.test/#top", false, nullptr},
      {"http://192.168.1.10:8787/", true, nullptr},
      {"http://127.0.0.2/", true, nullptr},
      {"ws://127.0.0.1:9000/", true, nullptr},
      {"ftp://account.example.test/", false, nullptr},
      {"https:///", false, nullptr},
      // The loopback name in any case.
      {"http://LOCALHOST:8787/", true, "http://LOCALHOST:8787/"},
      {"http://LocalHost/", true, "http://LocalHost/"},
      {"http://localhost.example.test/", true, nullptr},
      // Ports: 1 to 65535 only, written plainly afterwards.
      {"https://relay.example.test:1/", false, "https://relay.example.test:1/"},
      {"https://relay.example.test:65535/", false, "https://relay.example.test:65535/"},
      {"http://127.0.0.1:008080/", true, "http://127.0.0.1:8080/"},
      {"https://relay.example.test:0/", false, nullptr},
      {"https://relay.example.test:00/", false, nullptr},
      {"https://relay.example.test:65536/", false, nullptr},
      {"http://127.0.0.1:99999/", true, nullptr},
      {"http://127.0.0.1:99999999999999999999/", true, nullptr},
      {"http://127.0.0.1:/", true, nullptr},
  };
  for (const Case& c : cases) {
    auto parsed = parse_proxy_origin(c.text, c.allow_loopback_http);
    if (c.normalised) {
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message();
      EXPECT_EQ(std::string(parsed->buffer()), c.normalised) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error().message(), kProxyOriginText) << c.text;
    }
  }
}

TEST(ProxyOrigin, PortsAndTheirSchemesDefaults) {
  struct Case {
    const char* url;
    std::optional<uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"https://relay.example.test/", 443}, {"wss://relay.example.test/", 443},
      {"http://127.0.0.1/", 80},            {"ws://127.0.0.1/", 80},
      {"http://127.0.0.1:9000/", 9000},     {"ws://127.0.0.1:65535/", 65535},
      {"ws://127.0.0.1:65536/", std::nullopt}, {"ws://127.0.0.1:0/", std::nullopt},
      {"ws://127.0.0.1:/", std::nullopt},   {"ftp://127.0.0.1/", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(parsed.has_value()) << c.url;
    EXPECT_EQ(origin_port(boost::urls::url(*parsed)), c.port) << c.url;
  }
}

TEST(ProxyOrigin, UnparsableTextGetsTheParsersMessage) {
  for (const char* text : {"not a url", "account.example.test", "https://exa mple.test/"}) {
    auto parsed = parse_proxy_origin(text, true);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_FALSE(parsed.error().message().empty()) << text;
    EXPECT_NE(parsed.error().message(), kProxyOriginText) << text;
  }
}

TEST(ProxyOrigin, EnvironmentVariable) {
  ::unsetenv(kProxyOriginVariable);
  auto none = proxy_origin();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ::setenv(kProxyOriginVariable, "", 1);
  EXPECT_FALSE(proxy_origin()->has_value());
  ::setenv(kProxyOriginVariable, "\xff\xfe", 1);
  EXPECT_FALSE(proxy_origin()->has_value());
  ::setenv(kProxyOriginVariable, "http://localhost:8787", 1);
  auto local = proxy_origin();
  ASSERT_TRUE(local.ok() && local->has_value());
  EXPECT_EQ(join_origin(**local, "/api/local-proxy/entitlement"),
            "http://localhost:8787/api/local-proxy/entitlement");
  ::setenv(kProxyOriginVariable, "http://10.0.0.1:8787/", 1);
  auto refused = proxy_origin();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kProxyOriginText);
  ::unsetenv(kProxyOriginVariable);
}

TEST(ProxyOrigin, AccountPageLinkNamesTheInstallationByTheKeysDigest) {
  auto origin = parse_proxy_origin("http://127.0.0.1:8787/", true);
  ASSERT_TRUE(origin.ok());
  EXPECT_EQ(account_page_link(*origin, std::string(64, '0')),
            "http://127.0.0.1:8787/local/proxy?installation="
            "60e05bd1b195af2f94112fa7197a5c88289058840ce7c6df9693756bc6250f55");
}

TEST(ProxyPlan, KeysMayBeAbsentOrNullAndOthersAreIgnored) {
  auto full = parse_plan(
      R"({"gateway":"https://relay.example.test/","account":"a","connection":"c","extra":[1]})");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(*full, (Plan{"https://relay.example.test/", "a", "c"}));
  EXPECT_EQ(to_compact(plan_json(*full)), R"({"account":"a","connection":"c"})");

  auto empty = parse_plan(R"({"gateway":null})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Plan{});
  EXPECT_EQ(to_compact(plan_json(*empty)), R"({"account":null,"connection":null})");
}

TEST(ProxyPlan, TheGatewayFollowsTheAccountServicesScheme) {
  auto https_origin = parse_proxy_origin("https://account.example.test/", true);
  auto http_origin = parse_proxy_origin("http://127.0.0.1:8787/", true);
  ASSERT_TRUE(https_origin.ok() && http_origin.ok());
  struct Case {
    std::optional<std::string> gateway;
    bool over_https;
    const char* expected;  // "" : no gateway; nullptr: refused with the origin sentence
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, ""},
      {"https://relay.example.test", true, "https://relay.example.test/"},
      {"https://relay.example.test/", false, "https://relay.example.test/"},
      {"http://127.0.0.1:9000/", true, nullptr},
      {"http://127.0.0.1:9000/", false, "http://127.0.0.1:9000/"},
      {"http://localhost:9000", false, "http://localhost:9000/"},
      {"http://relay.example.test/", false, nullptr},
      {"https://relay.example.test/v1", true, nullptr},
  };
  for (const Case& c : cases) {
    Plan plan;
    plan.gateway = c.gateway;
    auto gateway = plan_gateway(plan, c.over_https ? *https_origin : *http_origin);
    const std::string what = c.gateway.value_or("(none)");
    if (!c.expected) {
      ASSERT_FALSE(gateway.ok()) << what;
      EXPECT_EQ(gateway.error().message(), kProxyOriginText) << what;
      continue;
    }
    ASSERT_TRUE(gateway.ok()) << what << ": " << gateway.error().message();
    EXPECT_EQ(gateway->has_value() ? std::string((*gateway)->buffer()) : "", c.expected) << what;
  }
}

TEST(ProxyPlan, MalformedRepliesAreRefusedWithTheParsersMessage) {
  for (const char* body : {"", "not json", "[]", "\"plan\"", R"({"connection":5})",
                           R"({"account":true})", R"({"gateway":{}})",
                           R"({"connection":"a","connection":"b"})", R"({"account":"a"} x)"}) {
    auto plan = parse_plan(body);
    ASSERT_FALSE(plan.ok()) << body;
    EXPECT_FALSE(plan.error().message().empty()) << body;
  }
}

}  // namespace
}  // namespace cv
