// Publication rules: the JSON forms, the source allow-list and the validation table,
// including the project-port check against a real store.
#include "network/rule.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "store/publications.h"
#include "support/await_task.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

namespace ip = boost::asio::ip;

// A rule that passes validation as it stands, so that a test can change one field and put the
// outcome down to that change.
Rule service_rule() {
  Rule r;
  r.kind = "service";
  r.target = 8080;
  r.listen = 20000;
  r.external = 20000;
  r.protocol = "tcp";
  return r;
}

// The valid starting point for dashboard rules. The target of 1 is a placeholder that validation
// must replace, and listen may differ from external because ipv6 is off.
Rule dashboard_rule() {
  Rule r;
  r.kind = "dashboard";
  r.target = 1;
  r.listen = 20443;
  r.external = 443;
  r.protocol = "tcp";
  r.hostname = "example.com";
  return r;
}

TEST(RuleJson, StoredFormHasEveryKeyInFieldOrderAndReadsBack) {
  Rule r = service_rule();
  r.sources = {"192.0.2.0/24"};
  r.bind = "198.51.100.20";
  // The stored text has its keys in a fixed order and writes out empty and false fields too, so a
  // change to the order or to the set of keys fails here.
  EXPECT_EQ(serialize_rule(r),
            R"({"kind":"service","project":"","target":8080,"listen":20000,"external":20000,)"
            R"("protocol":"tcp","automatic":false,"firewall":false,"sources":["192.0.2.0/24"],)"
            R"("hostname":"","ipv6":false,"bind":"198.51.100.20","removing":false})");
  auto back = deserialize_rule(serialize_rule(r));
  ASSERT_TRUE(back) << back.error().joined();
  EXPECT_EQ(*back, r);
  // The same content as a JSON value comes out with its keys sorted by name, so this text and the
  // stored one are not interchangeable byte for byte.
  EXPECT_EQ(to_compact(rule_to_value(r)),
            R"({"automatic":false,"bind":"198.51.100.20","external":20000,"firewall":false,)"
            R"("hostname":"","ipv6":false,"kind":"service","listen":20000,"project":"",)"
            R"("protocol":"tcp","removing":false,"sources":["192.0.2.0/24"],"target":8080})");
}

TEST(RuleJson, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Each refused text departs from the first, accepted one in a single point, apart from the last,
  // which is not an object at all.
  const std::vector<Case> cases = {
      {R"({"kind":"service","target":1,"listen":2000,"external":2000,"protocol":"tcp","automatic":false,"firewall":true})",
       true},
      // Unknown keys are ignored; optional keys may be null.
      {R"({"kind":"service","target":1,"listen":2000,"external":2000,"protocol":"tcp","automatic":false,"firewall":true,"extra":[1],"hostname":null})",
       true},
      // A required key missing.
      {R"({"target":1,"listen":2000,"external":2000,"protocol":"tcp","automatic":false,"firewall":true})",
       false},
      // A port past 16 bits, a negative port, a float port.
      {R"({"kind":"service","target":65536,"listen":2000,"external":2000,"protocol":"tcp","automatic":false,"firewall":true})",
       false},
      {R"({"kind":"service","target":-1,"listen":2000,"external":2000,"protocol":"tcp","automatic":false,"firewall":true})",
       false},
      {R"({"kind":"service","target":1.5,"listen":2000,"external":2000,"protocol":"tcp","automatic":false,"firewall":true})",
       false},
      // A key given twice.
      {R"({"kind":"service","kind":"project","target":1,"listen":2000,"external":2000,"protocol":"tcp","automatic":false,"firewall":true})",
       false},
      // Sources of the wrong shape.
      {R"({"kind":"service","target":1,"listen":2000,"external":2000,"protocol":"tcp","automatic":false,"firewall":true,"sources":"10.0.0.0/8"})",
       false},
      {R"({"kind":"service","target":1,"listen":2000,"external":2000,"protocol":"tcp","automatic":false,"firewall":true,"sources":[1]})",
       false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    auto r = deserialize_rule(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // The second condition avoids asking a successful result for its error when the expectation
    // above has already failed.
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().code(), kJsonDataError) << c.text;
    }
  }
  // A stored row without `kind` cannot be read.
  EXPECT_FALSE(deserialize_rule(R"({"target":1})"));
}

// Checks the reading of one allow-list entry and then which addresses the resulting network holds.
// Reading is strict: blanks, signs, a missing or too long prefix, host names, brackets and zone
// names are all refused.
TEST(SourceFilters, ParsingAndMatching) {
  struct Case {
    const char* entry;
    bool ok;
    const char* inside;   // an address the network holds (when ok)
    const char* outside;  // one it does not
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", true, "10.200.1.1", "11.0.0.1"},
      {"203.0.113.9", true, "203.0.113.9", "203.0.113.10"},
      {"2001:db8::/32", true, "2001:db8:ffff::1", "2001:db9::1"},
      {"192.0.2.0/24", true, "192.0.2.7", "203.0.113.9"},
      {"0.0.0.0/0", true, "8.8.8.8", "::1"},
      {"10.1.2.3/8", true, "10.9.9.9", "11.1.2.3"},  // host bits are ignored
      {"2001:db8::5", true, "2001:db8::5", "2001:db8::6"},
      {" 203.0.113.9", false, "", ""},
      {"203.0.113.9 ", false, "", ""},
      {"10.0.0.0/33", false, "", ""},
      {"2001:db8::/129", false, "", ""},
      {"10.0.0.0/", false, "", ""},
      {"10.0.0.0/+8", false, "", ""},
      {"10.0.0.0/8/8", false, "", ""},
      {"example.com", false, "", ""},
      {"[2001:db8::1]", false, "", ""},
      {"fe80::1%lo", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto net = parse_source_filters(c.entry);
    // ASSERT and not EXPECT, because the lines below use the network or the error and need to know
    // which of the two is there.
    ASSERT_EQ(net.ok(), c.ok) << "'" << c.entry << "'";
    if (!c.ok) {
      EXPECT_EQ(net.error().message(), kRuleSourceText);
      continue;
    }
    EXPECT_TRUE(net->contains(ip::make_address(c.inside))) << c.entry << " " << c.inside;
    EXPECT_FALSE(net->contains(ip::make_address(c.outside))) << c.entry << " " << c.outside;
  }
  // An IPv4-mapped client is matched as its IPv4 address; empty lists admit all.
  auto net = parse_source_filters("192.0.2.0/24").value();
  EXPECT_TRUE(source_admitted({net}, ip::make_address("::ffff:192.0.2.7")));
  EXPECT_FALSE(source_admitted({net}, ip::make_address("203.0.113.9")));
  EXPECT_TRUE(source_admitted({}, ip::make_address("203.0.113.9")));
}

// The store-free checks, in their order. `found` answers the project-port query.
TEST(RuleValidation, Table) {
  struct Case {
    const char* what;
    std::function<void(Rule&)> edit;
    // A plain function pointer to service_rule or dashboard_rule, called anew for each case so
    // that edits do not carry over to the next one.
    Rule (*base)();
    const char* error;  // nullptr: valid
    // Rows that leave out the last two fields get these defaults. The rows about a moved dashboard
    // port set their own value, such as 20000, which collides with the listen port service_rule
    // already has.
    uint16_t dashboard_port = 18741;
    bool found = false;
  };
  // Some rows pin the order of the checks. Thirty-three entries of "not an address" must fail with
  // the ports text and not the source text, so the number of sources is checked before any of them
  // is parsed.
  const std::vector<Case> cases = {
      {"plain service", [](Rule&) {}, service_rule, nullptr},
      {"listen 1023", [](Rule& r) { r.listen = 1023; }, service_rule, kRulePortsText},
      {"listen 1024", [](Rule& r) { r.listen = 1024; }, service_rule, nullptr},
      {"external 0", [](Rule& r) { r.external = 0; }, service_rule, kRulePortsText},
      {"protocol upper case", [](Rule& r) { r.protocol = "TCP"; }, service_rule, kRulePortsText},
      {"udp", [](Rule& r) { r.protocol = "udp"; }, service_rule, nullptr},
      {"33 sources before parsing",
       [](Rule& r) { r.sources.assign(33, "not an address"); }, service_rule, kRulePortsText},
      {"32 valid sources", [](Rule& r) { r.sources.assign(32, "10.0.0.0/8"); }, service_rule,
       nullptr},
      {"ipv6 with different ports",
       [](Rule& r) { r.ipv6 = true; r.external = 20001; }, service_rule, kRuleIpv6PortsText},
      {"listen on the agent port", [](Rule& r) { r.listen = 18742; }, service_rule,
       kRuleReservedText},
      {"listen in the project range", [](Rule& r) { r.listen = 32500; }, service_rule,
       kRuleReservedText},
      {"listen on a moved dashboard port", [](Rule& r) { r.listen = 20000; }, service_rule,
       kRuleReservedText, 20000},
      {"listen 2375", [](Rule& r) { r.listen = 2375; }, service_rule, kRuleReservedText},
      {"service target 22", [](Rule& r) { r.target = 22; }, service_rule, nullptr},
      {"service target 0", [](Rule& r) { r.target = 0; }, service_rule, kRuleServicePortText},
      {"service target 18742", [](Rule& r) { r.target = 18742; }, service_rule,
       kRuleServicePortText},
      {"service target 32000", [](Rule& r) { r.target = 32000; }, service_rule,
       kRuleServicePortText},
      {"service target on a moved dashboard port", [](Rule& r) { r.target = 20001; },
       service_rule, kRuleServicePortText, 20001},
      {"project port missing", [](Rule& r) { r.kind = "project"; r.target = 32001; },
       service_rule, kRuleProjectPortText},
      {"project port found", [](Rule& r) { r.kind = "project"; r.target = 32001; },
       service_rule, nullptr, 18741, true},
      {"unknown kind", [](Rule& r) { r.kind = "other"; }, service_rule, kRuleUnknownKindText},
      {"bad source", [](Rule& r) { r.sources = {"10.0.0.0/8", " 10.0.0.1"}; }, service_rule,
       kRuleSourceText},
      {"dashboard", [](Rule&) {}, dashboard_rule, nullptr},
      {"dashboard udp", [](Rule& r) { r.protocol = "udp"; }, dashboard_rule, kRuleDashboardText},
      {"dashboard external 8443", [](Rule& r) { r.external = 8443; }, dashboard_rule,
       kRuleDashboardText},
      {"dashboard localhost", [](Rule& r) { r.hostname = "localhost"; }, dashboard_rule,
       kRuleDashboardText},
      {"dashboard private address", [](Rule& r) { r.hostname = "192.168.1.1"; },
       dashboard_rule, kRuleDashboardText},
      {"dashboard manual without host", [](Rule& r) { r.hostname.clear(); }, dashboard_rule,
       kRuleManualHostText},
      {"dashboard automatic without host",
       [](Rule& r) { r.hostname.clear(); r.automatic = true; }, dashboard_rule, nullptr},
      {"ipv4 dashboard on 443", [](Rule& r) { r.listen = 443; }, dashboard_rule,
       kRulePortsText},
      {"ipv6 dashboard on 443", [](Rule& r) { r.ipv6 = true; r.listen = 443; }, dashboard_rule,
       nullptr},
      {"ipv6 dashboard on 1000",
       [](Rule& r) { r.ipv6 = true; r.listen = 1000; r.external = 1000; }, dashboard_rule,
       kRulePortsText},
  };
  for (const auto& c : cases) {
    Rule r = c.base();
    c.edit(r);
    // The first stage looks at the ports. The second runs only if it passes; otherwise its error
    // becomes the result, so a rule with faults in both stages reports the one from the first.
    Status ports = check_rule_ports(r, c.dashboard_port);
    Result<std::vector<SourceNetwork>> result =
        ports ? check_rule_target(r, c.dashboard_port, c.found)
              : Result<std::vector<SourceNetwork>>(std::move(ports).error());
    if (c.error == nullptr) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(result.ok()) << c.what << ": " << result.error().joined();
      if (r.kind == "dashboard") {
        // check_rule_target changes the rule it is given: a valid dashboard rule leaves with the
        // edge's internal port in place of its former target of 1.
        EXPECT_EQ(r.target, kEdgeInternalPort) << c.what;
      }
    } else {
      ASSERT_FALSE(result.ok()) << c.what;
      EXPECT_EQ(result.error().joined(), c.error) << c.what;
    }
  }
}

// The project-port check and the table of publications, through a real store.
TEST(RuleValidation, ProjectPortAndStorageThroughTheStore) {
  Runtime rt;
  test::TempDir dir;
  ASSERT_TRUE(init_database(dir.path()));
  std::string owner = test::insert_user(dir.path(), "owner", true);
  // The project owns port 32001, the same number the rule below targets, so the lookup in the
  // store has something to find.
  std::string project = test::insert_project_with_port(dir.path(), owner, 32001);
  AppState state = make_app_state(rt.executor());
  state.setup().data_dir = dir.path();

  Rule r = service_rule();
  r.kind = "project";
  r.project = project;
  r.target = 32001;
  EXPECT_TRUE(test::await_task(rt, validate_publication(state, r)).ok());
  // Everything else stays as it was, so the refusal shows that a project port counts as found for
  // tcp but not for udp.
  r.protocol = "udp";
  auto wrong_proto = test::await_task(rt, validate_publication(state, r));
  ASSERT_FALSE(wrong_proto);
  EXPECT_EQ(wrong_proto.error().joined(), kRuleProjectPortText);

  // Storage keeps the first-stored order across updates; a bad row fails the listing.
  Rule a = service_rule(), b = service_rule();
  // A different listen port makes b unequal to a, so the comparison below can tell whether the
  // right rule came back.
  b.listen = 20001;
  ASSERT_TRUE(test::await_task(rt, store_publication(state, "a", a)));
  ASSERT_TRUE(test::await_task(rt, store_publication(state, "b", b)));
  // Storing under an existing id must update the row where it is. If it were moved to the end, the
  // listing would give b before a.
  a.removing = true;
  ASSERT_TRUE(test::await_task(rt, store_publication(state, "a", a)));
  auto listed = test::await_task(rt, list_publications(state)).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, "a");
  EXPECT_TRUE(listed[0].second.removing);
  EXPECT_EQ(listed[1].second, b);
  ASSERT_NE(find_publication(listed, "b"), nullptr);
  EXPECT_EQ(find_publication(listed, "c"), nullptr);
  // The value says whether a row was removed: true the first time, and false the second time, when
  // b is already gone. A missing row is not an error.
  EXPECT_TRUE(test::await_task(rt, delete_publication(state, "b")).value());
  EXPECT_FALSE(test::await_task(rt, delete_publication(state, "b")).value());
  {
    Db db = open_database(dir.path()).value();
    // Plain SQL is needed to get such a row in, since store_publication writes complete rules. The
    // text is valid JSON but has no kind, which reading requires.
    ASSERT_TRUE(db.exec("INSERT INTO publications VALUES('bad','{\"target\":1}')"));
  }
  // One unreadable row fails the whole listing instead of being skipped, so callers do not mistake
  // a partial list for a full one.
  EXPECT_FALSE(test::await_task(rt, list_publications(state)));
  // There is no fixture to do this. Stopping here ends the runtime's work before state and the
  // temporary directory, both declared after rt, are destroyed.
  rt.stop();
}

}  // namespace
}  // namespace cv
