// The instance proof and the overview of the real service, by caller: anonymous,
// bad or expired session, member, owner.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>

#include "common/json.h"
#include "store/database.h"
#include "support/service_fixture.h"

namespace cv::test {
namespace {

// HMAC-SHA256 hex computed by openssl, independently of our own crypto.
std::string openssl_hmac(const std::string& key, const std::string& message, const TempDir& dir) {
  // The message travels through a file, so its bytes never pass through the shell. Only the key
  // stands in the command line, between single quotes, and therefore must not contain a quote
  // itself.
  std::string msg_file = dir.file("message");
  {
    FILE* f = fopen(msg_file.c_str(), "wb");
    fwrite(message.data(), 1, message.size(), f);
    // Closing flushes the buffered bytes; openssl, started below, would otherwise find a short or
    // empty file.
    fclose(f);
  }
  std::string cmd = "openssl dgst -sha256 -hmac '" + key + "' -r " + msg_file;
  // The deleter is pclose, so the child process is reaped on each way out of the function.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  EXPECT_TRUE(p) << "openssl must be installed";
  if (!p) return {};
  char buf[256] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, p.get());
  std::string out(buf, n);
  // With -r openssl prints the digest, a space and then the file name, so the text before the
  // first space is the digest. If there is no output, the result is an empty string.
  return out.substr(0, out.find(' '));
}

// Recomputes the proof from the key file in the service's own data directory, so both the key in
// use and the hashed message are checked.
TEST(InstanceProof, MatchesOpensslHmacOfTheNonce) {
  auto svc = Service::start();
  ASSERT_TRUE(svc);
  TempDir scratch;
  std::string key = read_file(svc->data_dir() + "/instance.key");
  ASSERT_EQ(key.size(), 64u);
  struct Case {
    std::string nonce_path;  // as sent
    std::string nonce;       // as decoded; "" : expect an empty answer
  };
  std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string odd64 = "zz" + std::string(62, '-');
  // Only a decoded length of 64 gets a proof, with 63 and 65 as the nearest misses. The last two
  // paths are 66 characters as sent (62 + 3 + 1 and 3 + 63) but 64 once decoded, so a length taken
  // too early would reject them.
  const std::vector<Case> cases = {
      {hex64, hex64},
      {odd64, odd64},  // characters are not checked
      {std::string(63, 'a'), ""},
      {std::string(65, 'a'), ""},
      // Percent-decoded before its length is taken: 62 + one decoded "/" + 1.
      {std::string(62, 'b') + "%2F" + "c", std::string(62, 'b') + "/c"},
      {"%41" + std::string(63, 'a'), "A" + std::string(63, 'a')},
  };
  for (const auto& c : cases) {
    // A nonce of the wrong length also gets status 200 and the same content type; just the empty
    // body tells the cases apart.
    HttpResult r = svc->request("GET", "/instance/" + c.nonce_path);
    EXPECT_EQ(r.status, 200) << c.nonce_path;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    if (c.nonce.empty()) {
      EXPECT_EQ(r.body, "") << c.nonce_path;
    } else {
      // Checked before the comparison because openssl_hmac returns an empty string on failure, and
      // an empty body would then compare equal.
      EXPECT_TRUE(std::regex_match(r.body, std::regex("[0-9a-f]{64}"))) << r.body;
      EXPECT_EQ(r.body, openssl_hmac(key, c.nonce, scratch)) << c.nonce_path;
    }
  }
  // The proof changes with instance.key: another installation answers differently.
  auto other = Service::start();
  ASSERT_TRUE(other);
  // The same nonce goes to both services, so the difference can come only from their keys.
  EXPECT_NE(other->request("GET", "/instance/" + hex64).body,
            svc->request("GET", "/instance/" + hex64).body);
}

// gtest builds a new fixture object for each test, so each one starts with its own service and a
// store without users. The tests then write users, sessions and settings directly into that
// service's data directory, and the running service has to pick them up.
class OverviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = Service::start();
    ASSERT_TRUE(svc_);
  }
  HttpResult overview(const std::string& authorization) {
    Headers h;
    // An empty argument sends no header at all, which is the anonymous case. A header that is
    // present but malformed is a different case and must end in 401.
    if (!authorization.empty()) h.emplace_back("authorization", authorization);
    return svc_->request("GET", "/api/overview", "", h);
  }
  std::unique_ptr<Service> svc_;
};

TEST_F(OverviewTest, FreshInstallation) {
  HttpResult r = overview("");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The whole body is compared, so an anonymous caller is shown to get the claimed flag and
  // nothing else.
  EXPECT_EQ(r.body, R"({"claimed":false})");
}

TEST_F(OverviewTest, BadSessionsNeverFallBackToAnonymous) {
  const std::string dir = svc_->data_dir();
  std::string owner = insert_user(dir, "pat", true);
  // The negative lifetime makes a session that is stored but already over, unlike the zero token
  // below, which has no row.
  std::string expired = insert_session(dir, owner, -10);
  const std::string unauthorized = R"({"error":"Please sign in with your local username and password."})";
  // The lower-case "bearer" entry carries a live session, so only the spelling of the scheme can
  // cause its refusal. The others are an expired token, an unknown one, a scheme without a token,
  // a token one character too long and a different scheme.
  for (std::string auth : {"Bearer " + expired, "Bearer " + std::string(64, '0'), std::string("Bearer"),
                           "bearer " + insert_session(dir, owner), "Bearer " + std::string(65, 'a'),
                           std::string("Basic abc")}) {
    HttpResult r = overview(auth);
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(r.body, unauthorized) << auth;
  }
  // Without a header the same installation still answers, now with claimed set to true because an
  // owner exists.
  EXPECT_EQ(overview("").body, R"({"claimed":true})");
}

TEST_F(OverviewTest, MemberSeesRuntimeAndUserOnly) {
  const std::string dir = svc_->data_dir();
  insert_user(dir, "pat", true);
  std::string member = insert_user(dir, "sam", false);
  std::string token = insert_session(dir, member);
  // Stored only so that a member's reply that included the step would differ from the exact body
  // expected below.
  set_setting(dir, "step", "secret progress");
  HttpResult r = overview("Bearer " + token);
  EXPECT_EQ(r.status, 200);
  // No runtime setting has been stored yet, and "new" is what the service reports in that case.
  EXPECT_EQ(r.body, R"({"claimed":true,"runtime":"new","user":{"name":"sam","owner":false}})");
  // Changed while the service runs: the next request must show the new value without a restart.
  set_setting(dir, "runtime", "installing");
  EXPECT_EQ(overview("Bearer " + token).body,
            R"({"claimed":true,"runtime":"installing","user":{"name":"sam","owner":false}})");
}

TEST_F(OverviewTest, OwnerSeesMachineStepAndConfig) {
  const std::string dir = svc_->data_dir();
  std::string owner = insert_user(dir, "Pat", true);
  std::string token = insert_session(dir, owner);
  struct Case {
    // With nullopt nothing is written in that round. Settings persist from one round to the next,
    // so this case has to stay first.
    std::optional<std::string> config;
    std::string want;  // the "config" member as compact JSON
  };
  // Text that does not parse and an object with a repeated key are both reported as null, not as
  // an error. A valid object comes back with its keys in alphabetical order.
  const std::vector<Case> cases = {
      {std::nullopt, "null"},
      {"not json", "null"},
      {R"({"mode":"desktop","memory":4096,"disk":60,"location":"/x"})",
       R"({"disk":60,"location":"/x","memory":4096,"mode":"desktop"})"},
      {R"({"a":1,"a":2})", "null"},
  };
  for (const auto& c : cases) {
    if (c.config) set_setting(dir, "config", *c.config);
    HttpResult r = overview("Bearer " + token);
    ASSERT_EQ(r.status, 200) << r.body;
    auto parsed = parse_json_strict(r.body);
    ASSERT_TRUE(parsed.ok()) << r.body;
    const Json& o = *parsed;
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    // The vector comparison covers names and order, so an added, missing or moved member fails
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"claimed", "config", "machine", "runtime", "step", "user"}));
    EXPECT_EQ(to_compact(o["config"]), c.want) << c.config.value_or("(none)");
    EXPECT_TRUE(o["step"].is_null());
    EXPECT_EQ(to_compact(o["user"]), R"({"name":"Pat","owner":true})");
    EXPECT_EQ(o["runtime"], "new");
  }
  // Stored only after the loop, whose rounds expect step to be null as long as nothing has been
  // set.
  set_setting(dir, "step", "Downloading the runtime");
  auto parsed = parse_json_strict(overview("Bearer " + token).body);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["step"], "Downloading the runtime");
}

TEST_F(OverviewTest, HostReport) {
  const std::string dir = svc_->data_dir();
  std::string token = insert_session(dir, insert_user(dir, "pat", true));
  HttpResult r = overview("Bearer " + token);
  auto parsed = parse_json_strict(r.body);
  ASSERT_TRUE(parsed.ok()) << r.body;
  const Json& m = (*parsed)["machine"];
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "availableMemory", "cores", "data", "diskFree",
                                            "download", "headless", "memory", "os",
                                            "recommendedMemory", "sshDestination", "storageBase",
                                            "virtualization"}));
  EXPECT_EQ(m["os"], "linux");
  EXPECT_EQ(m["arch"], "x86_64");
  EXPECT_EQ(m["data"], dir);
  EXPECT_EQ(m["download"], "Approximately 1\u20132 GB, plus project images");
  EXPECT_GT(m["memory"].get<int64_t>(), 0);
  // Both values come from one reply, so they describe the same reading of the host.
  EXPECT_LE(m["availableMemory"].get<int64_t>(), m["memory"].get<int64_t>());
  EXPECT_GE(m["cores"].get<int64_t>(), 1);
  int64_t mem = m["memory"].get<int64_t>();
  // A third of the memory, held between 1024 and 8192. For example 2048 gives 682 and is raised to
  // 1024, 16384 gives 5461, and 65536 gives 21845 and is cut to 8192.
  EXPECT_EQ(m["recommendedMemory"].get<int64_t>(), std::clamp<int64_t>(mem / 3, 1024, 8192));
  // The answer depends on the host running the test, so only the type is fixed, and null is
  // accepted too.
  EXPECT_TRUE(m["virtualization"].is_boolean() || m["virtualization"].is_null());
}

TEST_F(OverviewTest, StoreFailureIsA400WithItsText) {
  // A second connection to the service's own database, opened from the test process, so that its
  // lock stands in the service's way.
  auto db = open_database(svc_->data_dir());
  ASSERT_TRUE(db.ok());
  // An exclusive lock that outlasts the service's 4 s busy time-out.
  ASSERT_TRUE(db->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;").ok());
  HttpResult r = overview("");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"database is locked"})");
  // In exclusive locking mode SQLite keeps the file lock after COMMIT, hence the switch back to
  // normal mode.
  ASSERT_TRUE(db->exec("COMMIT; PRAGMA locking_mode=NORMAL;").ok());
}

TEST(HostReport, SshConnectionMakesItHeadless) {
  TempDir home;
  // SSH_CONNECTION holds client address, client port, server address and server port. The expected
  // destination joins USER with the third field, the server's address. HOME points to a temporary
  // directory that is declared before the service and so outlives it.
  auto svc = Service::start({.env = {"SSH_CONNECTION=10.0.0.2 50022 10.0.0.5 22", "USER=pat",
                                     "HOME=" + home.path()}});
  ASSERT_TRUE(svc);
  std::string token = insert_session(svc->data_dir(), insert_user(svc->data_dir(), "pat", true));
  auto parsed = parse_json_strict(
      svc->request("GET", "/api/overview", "", {{"authorization", "Bearer " + token}}).body);
  ASSERT_TRUE(parsed.ok());
  const Json& m = (*parsed)["machine"];
  EXPECT_EQ(m["sshDestination"], "pat@10.0.0.5");
  EXPECT_EQ(m["headless"], true);
  EXPECT_EQ(m["storageBase"], home.path() + "/.corvantis-local");
}

}  // namespace
}  // namespace cv::test
