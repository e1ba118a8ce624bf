// The request guard and the framework's own replies, spoken to the real service in
// raw HTTP: Host, the edge headers, Origin, the JSON content type, the response
// headers, unknown paths and methods, body limits and malformed bodies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include "support/service_fixture.h"

namespace cv::test {
namespace {

// Sends `bytes` to 127.0.0.1:port and returns everything received until the server
// closes (or 10 s pass).
std::string read_until_close(uint16_t port, const std::string& bytes) {
  // Speaks on a bare socket because the caller needs every byte of the connection, including what
  // follows the first reply.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The time-out applies to each recv separately, so it starts again whenever some bytes arrive.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // A failed connect or an incomplete send leaves the result empty, which callers see as a reply
  // without a header end.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero is the server's orderly close and a negative value an error or the time-out. Both end
      // the loop and keep what came so far, so the last request sent should ask for "connection:
      // close" or the read waits out the time-out.
      if (n <= 0) break;
      // Appending with the length keeps zero bytes in a body intact.
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// The refusals are compared as whole bodies, so a change of wording or spacing in the service has
// to be made here too.
constexpr const char* kForbidden = R"({"error":"You do not have access to this operation."})";
constexpr const char* kExpectedJson = R"({"error":"Expected a JSON request."})";
// Plain text rather than JSON, because this refusal comes from the HTTP frame and not from the
// guard. The table test also uses it to pick out replies without guard headers.
constexpr const char* kAmbiguousFraming = "Ambiguous request framing";
constexpr const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// All tests of the suite talk to one running service, so whatever a test changes in it stays for
// the tests after it. The helpers are static because the service belongs to the suite and not to
// one test object.
class GuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() gives up the smart pointer's ownership; from here the raw pointer owns the service
    // until TearDownTestSuite deletes it.
    service_ = Service::start().release();
    ASSERT_TRUE(service_);
    // Read from the running service's own data directory, so that "{edge}" in the table stands for
    // the key this very service checks.
    edge_key_ = read_file(service_->data_dir() + "/edge.key");
  }
  static void TearDownTestSuite() {
    delete service_;
    // Cleared so that no later use can reach the deleted service.
    service_ = nullptr;
  }
  static Service& svc() { return *service_; }
  static std::string host() { return service_->host(); }

  // A request with exactly these header lines (no Host added).
  static HttpResult send(const std::string& method, const std::string& target,
                         const std::vector<std::string>& header_lines, const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    // The lines go out as they are given, which lets a case leave out Host, send it twice or send
    // an empty value.
    for (const auto& h : header_lines) req += h + "\r\n";
    req += "connection: close\r\n";
    // A POST gets a length even without a body ("content-length: 0"), so an empty POST is still
    // completely framed and the guard's answer is what the case measures.
    if (!body.empty() || method == "POST") req += "content-length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    // The flag marks a HEAD request: its reply may announce a Content-Length although no body
    // bytes follow.
    return svc().raw(req, method == "HEAD");
  }

  // Uses EXPECT throughout, so one run reports each header that differs; `what` names the case in
  // the output, as the loops call this many times.
  static void expect_guard_headers(const HttpResult& r, const std::string& what) {
    EXPECT_EQ(r.header("cache-control"), "no-store") << what;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << what;
    EXPECT_EQ(r.header("x-frame-options"), "DENY") << what;
    EXPECT_EQ(r.header("content-security-policy"), kCsp) << what;
  }

  static Service* service_;
  static std::string edge_key_;
};

// Static members need this definition outside the class. The pointer is null until SetUpTestSuite
// has started the service.
Service* GuardTest::service_ = nullptr;
std::string GuardTest::edge_key_;

struct GuardCase {
  std::string name;
  std::string method;
  std::string target;
  std::vector<std::string> headers;  // "{host}" and "{edge}" are replaced
  int status;
  // An empty string is not a wildcard: it demands a reply with no body at all.
  std::string body;  // "*" : any
};

// The cases also pin the order of the checks. Framing comes before the guard (two Hosts give 400,
// not 403), Host before the content type (a wrong Host without a type gives 403), and the content
// type before routing (a POST to /nowhere gives 400, not 404).
TEST_F(GuardTest, Table) {
  const std::string port = std::to_string(svc().port());
  const std::vector<GuardCase> cases = {
      {"dashboard host", "GET", "/api/overview", {"host: {host}"}, 200, "*"},
      {"any loopback port", "GET", "/api/overview", {"host: 127.0.0.1:8080"}, 200, "*"},
      {"max port", "GET", "/api/overview", {"host: 127.0.0.1:65535"}, 200, "*"},
      {"leading zero", "GET", "/api/overview", {"host: 127.0.0.1:080"}, 403, kForbidden},
      {"plus sign", "GET", "/api/overview", {"host: 127.0.0.1:+8080"}, 403, kForbidden},
      {"port zero", "GET", "/api/overview", {"host: 127.0.0.1:0"}, 403, kForbidden},
      {"no port", "GET", "/api/overview", {"host: 127.0.0.1:"}, 403, kForbidden},
      {"no colon", "GET", "/api/overview", {"host: 127.0.0.1"}, 403, kForbidden},
      {"port too large", "GET", "/api/overview", {"host: 127.0.0.1:65536"}, 403, kForbidden},
      {"trailing text", "GET", "/api/overview", {"host: 127.0.0.1:8080x"}, 403, kForbidden},
      {"localhost", "GET", "/api/overview", {"host: localhost:" + port}, 403, kForbidden},
      {"missing host", "GET", "/api/overview", {}, 403, kForbidden},
      {"non-ascii host", "GET", "/api/overview", {"host: 127.0.0.1:\xc3\xa9"}, 403, kForbidden},
      // A second Host is ambiguous, and the frame refuses it before the guard.
      {"second host", "GET", "/api/overview", {"host: {host}", "host: evil.example"}, 400, kAmbiguousFraming},
      // Origin of direct requests.
      {"own origin", "GET", "/api/overview", {"host: {host}", "origin: http://{host}"}, 200, "*"},
      {"localhost origin", "GET", "/api/overview", {"host: {host}", "origin: http://localhost:" + port}, 403, kForbidden},
      {"origin case", "GET", "/api/overview", {"host: {host}", "origin: HTTP://{host}"}, 403, kForbidden},
      {"origin of other port", "GET", "/api/overview", {"host: 127.0.0.1:8080", "origin: http://{host}"}, 403, kForbidden},
      {"https origin direct", "GET", "/api/overview", {"host: {host}", "origin: https://{host}"}, 403, kForbidden},
      {"empty origin", "GET", "/api/overview", {"host: {host}", "origin:"}, 403, kForbidden},
      // Edge requests.
      {"edge", "GET", "/api/overview", {"host: {host}", "x-corvantis-edge: {edge}", "x-corvantis-authority: example.com"}, 200, "*"},
      {"edge wrong key", "GET", "/api/overview", {"host: {host}", "x-corvantis-edge: 0000", "x-corvantis-authority: example.com"}, 403, kForbidden},
      {"edge empty key", "GET", "/api/overview", {"host: {host}", "x-corvantis-edge:", "x-corvantis-authority: example.com"}, 403, kForbidden},
      {"edge other port", "GET", "/api/overview", {"host: 127.0.0.1:8080", "x-corvantis-edge: {edge}", "x-corvantis-authority: example.com"}, 403, kForbidden},
      {"edge private authority", "GET", "/api/overview", {"host: {host}", "x-corvantis-edge: {edge}", "x-corvantis-authority: 192.168.1.5"}, 403, kForbidden},
      {"edge no authority", "GET", "/api/overview", {"host: {host}", "x-corvantis-edge: {edge}"}, 403, kForbidden},
      {"edge authority with port", "GET", "/api/overview", {"host: {host}", "x-corvantis-edge: {edge}", "x-corvantis-authority: example.com:443"}, 403, kForbidden},
      {"edge origin", "GET", "/api/overview", {"host: {host}", "x-corvantis-edge: {edge}", "x-corvantis-authority: example.com", "origin: https://example.com"}, 200, "*"},
      {"edge loopback origin", "GET", "/api/overview", {"host: {host}", "x-corvantis-edge: {edge}", "x-corvantis-authority: example.com", "origin: http://{host}"}, 403, kForbidden},
      {"edge ipv6 origin", "GET", "/api/overview", {"host: {host}", "x-corvantis-edge: {edge}", "x-corvantis-authority: 2a00::1", "origin: https://[2a00::1]"}, 200, "*"},
      {"edge ipv6 bare origin", "GET", "/api/overview", {"host: {host}", "x-corvantis-edge: {edge}", "x-corvantis-authority: 2a00::1", "origin: https://2a00::1"}, 403, kForbidden},
      {"edge public ipv4", "GET", "/api/overview", {"host: {host}", "x-corvantis-edge: {edge}", "x-corvantis-authority: 198.51.99.1"}, 200, "*"},
      {"edge instance proof", "GET", "/instance/" + std::string(64, 'a'), {"host: {host}", "x-corvantis-edge: {edge}", "x-corvantis-authority: example.com"}, 403, kForbidden},
      {"edge instance short", "GET", "/instance/x", {"host: {host}", "x-corvantis-edge: {edge}", "x-corvantis-authority: example.com"}, 403, kForbidden},
      {"edge encoded instance", "GET", "/%69nstance/" + std::string(64, 'a'), {"host: {host}", "x-corvantis-edge: {edge}", "x-corvantis-authority: example.com"}, 404, ""},
      {"edge instance without slash", "GET", "/instance", {"host: {host}", "x-corvantis-edge: {edge}", "x-corvantis-authority: example.com"}, 404, ""},
      {"direct instance", "GET", "/instance/x", {"host: {host}"}, 200, ""},
      // JSON content type of POST requests.
      {"json", "POST", "/api/logout", {"host: {host}", "content-type: application/json"}, 200, "*"},
      {"json charset", "POST", "/api/logout", {"host: {host}", "content-type: application/json; charset=utf-8"}, 200, "*"},
      {"json capitals", "POST", "/api/logout", {"host: {host}", "content-type: Application/JSON"}, 400, kExpectedJson},
      {"json trailing space", "POST", "/api/logout", {"host: {host}", "content-type: application/json ;"}, 400, kExpectedJson},
      {"json missing", "POST", "/api/logout", {"host: {host}"}, 400, kExpectedJson},
      {"text plain", "POST", "/api/logout", {"host: {host}", "content-type: text/plain"}, 400, kExpectedJson},
      {"json on unknown path", "POST", "/nowhere", {"host: {host}"}, 400, kExpectedJson},
      {"host before content type", "POST", "/api/logout", {"host: localhost"}, 403, kForbidden},
  };
  // Each case is copied, since the placeholders are replaced in place and the table is const.
  for (auto c : cases) {
    for (auto& h : c.headers) {
      // Searches again from the start after each replacement, so a line may hold the placeholder
      // more than once. This ends only because the inserted text never contains the placeholder
      // itself. The 6 is the length of "{host}", and "{edge}" below has the same length.
      for (auto pos = h.find("{host}"); pos != std::string::npos; pos = h.find("{host}"))
        h.replace(pos, 6, host());
      for (auto pos = h.find("{edge}"); pos != std::string::npos; pos = h.find("{edge}"))
        h.replace(pos, 6, edge_key_);
    }
    HttpResult r = send(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.error << " " << r.body;
    // The body is checked apart from the status, so a refusal with the right code but the wrong
    // text still fails.
    if (c.body != "*") { EXPECT_EQ(r.body, c.body) << c.name; }
    if (c.body == kAmbiguousFraming) {
      EXPECT_FALSE(r.has_header("cache-control")) << c.name << ": the frame's refusals carry no guard headers";
    } else if (r.status == 403 || (r.status == 400 && c.body == kExpectedJson)) {
      // Refusals by the guard are JSON, even where the request was not.
      EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
      EXPECT_FALSE(r.has_header("cache-control")) << c.name << ": guard refusals carry no guard headers";
    } else {
      // Everything else got past the guard, the 404 replies included, and has to carry the full
      // set of headers.
      expect_guard_headers(r, c.name);
    }
  }
}

// These requests satisfy the guard, so the replies come from routing, body reading and JSON
// parsing behind it. Text that is not JSON gives 400, JSON that does not fit the type gives 422,
// and a body that is too long gives 413.
TEST_F(GuardTest, FrameworkReplies) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string reply;  // prefix of the body
  };
  // One byte more than the limit: 1048577 against 1048576. The "exactly the limit" case sends
  // 1048576 blanks, which are read in full and then fail as JSON with 400, so the two cases
  // together fix the boundary.
  const std::string big(1024 * 1024 + 1, ' ');
  const std::vector<Case> cases = {
      {"unknown path", "GET", "/nope", "", 404, ""},
      {"unknown api path", "GET", "/api/nope", "", 404, ""},
      {"trailing slash", "GET", "/api/overview/", "", 404, ""},
      {"known path other method", "POST", "/", "", 405, ""},
      {"get on post route", "GET", "/api/login", "", 405, ""},
      {"syntax error", "POST", "/api/login", "{", 400, "Failed to parse the request body as JSON: "},
      {"empty body", "POST", "/api/login", "", 400, "Failed to parse the request body as JSON: "},
      {"trailing bytes", "POST", "/api/login", "{} x", 400, "Failed to parse the request body as JSON: "},
      {"duplicate key", "POST", "/api/login", R"({"username":"a","username":"b","password":"c"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `username`"},
      {"exactly the limit", "POST", "/api/login", std::string(1024 * 1024, ' '), 400,
       "Failed to parse the request body as JSON: "},
      {"over the limit", "POST", "/api/login", big, 413, "Failed to buffer the request body"},
      {"bad percent escape", "GET", "/instance/%zz", "", 400, "Invalid URL"},
  };
  for (const auto& c : cases) {
    HttpResult r = svc().request(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.error;
    EXPECT_TRUE(r.body.starts_with(c.reply)) << c.name << ": " << r.body.substr(0, 200);
    // Every body starts with an empty prefix, so the check above proves nothing for these cases;
    // this one demands that the body really is empty.
    if (c.reply.empty()) { EXPECT_EQ(r.body, "") << c.name; }
    expect_guard_headers(r, c.name);
  }
}

// All three bodies are valid JSON, so they get past the parser and fail only on conversion. The
// reply is compared whole, because clients see the type and field names in it.
TEST_F(GuardTest, BodyShapeErrorsNameTheType) {
  struct Case {
    std::string body;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {R"("x")", "invalid type: string, expected struct Credential"},
      {"[]", "invalid type: sequence, expected struct Credential"},
      {R"({"password":"x"})", "missing field `username`"},
  };
  for (const auto& c : cases) {
    HttpResult r = svc().request("POST", "/api/login", c.body);
    EXPECT_EQ(r.status, 422) << c.body;
    EXPECT_EQ(r.body, "Failed to deserialize the JSON body into the target type: " + c.reason) << c.body;
  }
}

TEST_F(GuardTest, SyntaxErrorsDoNotEchoTheBody) {
  // A body cut off inside the password, and a number of nearly a megabyte: the reply
  // says where reading stopped and why, and carries nothing that was sent.
  struct Case {
    std::string name;
    std::string body;
    std::string reply;
  };
  // With the 31 bytes before it and the closing brace the body has 1000032 bytes, still under the
  // limit of 1048576, so it is the number that is refused and not the size.
  const std::string digits(1000 * 1000, '7');
  // The positions follow from the text. `{"username":"owner","password":` is 31 characters long,
  // so the bare word starts at column 32. The opening quote and the 12 letters of the password
  // make 44, so the missing quote is noticed at column 45. For the long number the position is 31
  // + 1000000 = 1000031.
  const std::vector<Case> cases = {
      {"password cut off", R"({"username":"owner","password":"MySecretPass)",
       "Failed to parse the request body as JSON: parse error at line 1, column 45: syntax error "
       "while parsing value - invalid string: missing closing quote"},
      {"password as a bare word", R"({"username":"owner","password":MySecretPass})",
       "Failed to parse the request body as JSON: parse error at line 1, column 32: syntax error "
       "while parsing value - invalid literal"},
      {"megabyte number", R"({"username":"owner","password":)" + digits + "}",
       "Failed to parse the request body as JSON: number out of range at byte " +
           std::to_string(31 + digits.size())},
  };
  for (const auto& c : cases) {
    HttpResult r = svc().request("POST", "/api/login", c.body);
    EXPECT_EQ(r.status, 400) << c.name << " " << r.error;
    EXPECT_EQ(r.body, c.reply) << c.name << ": " << r.body.substr(0, 300);
    // The exact comparison already covers this, but these two searches state the actual rule and
    // keep holding it if the expected wording is ever changed.
    EXPECT_EQ(r.body.find("MySecret"), std::string::npos) << c.name;
    EXPECT_EQ(r.body.find("7777"), std::string::npos) << c.name;
    expect_guard_headers(r, c.name);
  }
}

TEST_F(GuardTest, ChunkedBodyOverTheLimit) {
  // One chunk is 614400 bytes and fits the limit; two make 1228800 and do not. The service can
  // therefore refuse only by adding up what it has received, as no Content-Length announces the
  // total.
  std::string chunk(600 * 1024, ' ');
  char size[32];
  // Chunk sizes are written in hexadecimal: 614400 becomes "96000".
  snprintf(size, sizeof size, "%zx", chunk.size());
  std::string req = "POST /api/login HTTP/1.1\r\nhost: " + host() +
                    "\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n";
  // Size line, data and line end, twice, then the zero chunk that ends the body. The request is
  // well formed, so only its size can be the reason for the refusal.
  req += std::string(size) + "\r\n" + chunk + "\r\n" + size + "\r\n" + chunk + "\r\n0\r\n\r\n";
  HttpResult r = svc().raw(req);
  EXPECT_EQ(r.status, 413) << r.error;
  EXPECT_EQ(r.body, "Failed to buffer the request body");
}

TEST_F(GuardTest, EmbeddedFiles) {
  struct Asset {
    std::string path;
    std::string file;
    std::string type;
  };
  const std::vector<Asset> assets = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript"},
      {"/style.css", "style.css", "text/css"},
      {"/icon.svg", "icon.svg", "image/svg+xml"},
      {"/xterm.js", "xterm.js", "text/javascript"},
      {"/xterm.css", "xterm.css", "text/css"},
  };
  for (const auto& a : assets) {
    HttpResult r = svc().request("GET", a.path);
    EXPECT_EQ(r.status, 200) << a.path;
    EXPECT_EQ(r.header("content-type"), a.type) << a.path;
    // Served as built into the executable: the file as it is in the source tree.
    std::string expected = read_file(std::string(CORVANTIS_SOURCE_DIR) + "/assets/" + a.file);
    // The size is compared first because it prints two short numbers; the contents are compared
    // inside EXPECT_TRUE so that a difference does not dump a whole script into the log.
    EXPECT_EQ(r.body.size(), expected.size()) << a.path;
    EXPECT_TRUE(r.body == expected) << a.path;
    expect_guard_headers(r, a.path);
  }
  HttpResult head = svc().request("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// HEAD answers with the headers GET would send, Content-Length included, and no
// body bytes: the next reply on the same connection starts right after them.
TEST_F(GuardTest, HeadKeepsTheHeadersOfGet) {
  // Covers embedded files, a JSON reply and a reply with an empty body, for which the expected
  // length is "0".
  const std::vector<std::string> targets = {"/", "/app.js", "/xterm.js", "/icon.svg", "/api/overview",
                                            "/instance/x"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    HttpResult get = svc().request("GET", target);
    HttpResult head = svc().request("HEAD", target);
    ASSERT_EQ(get.status, 200) << get.error;
    ASSERT_EQ(head.status, 200) << head.error;
    EXPECT_EQ(head.body, "");
    // Measured against the body GET really delivered, not against GET's own header, so a wrong
    // length sent by both would still show.
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    for (const char* name : {"content-type", "cache-control", "content-security-policy"})
      EXPECT_EQ(head.header(name), get.header(name)) << name;
  }

  // Two requests on one connection, the HEAD first: read everything until the close.
  const std::string icon = read_file(std::string(CORVANTIS_SOURCE_DIR) + "/assets/icon.svg");
  // The HEAD request does not ask for a close, so the connection stays open for the GET; the GET
  // does, which ends the reading.
  std::string both = "HEAD /app.js HTTP/1.1\r\nhost: " + host() + "\r\n\r\n" +
                     "GET /icon.svg HTTP/1.1\r\nhost: " + host() + "\r\nconnection: close\r\n\r\n";
  std::string received = read_until_close(svc().port(), both);
  size_t first_end = received.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos) << received;
  const std::string app_length =
      std::to_string(read_file(std::string(CORVANTIS_SOURCE_DIR) + "/assets/app.js").size());
  // Keeps the line end of the last header, so that the search for "\r\ncontent-length: N\r\n" also
  // succeeds when that header is the last one.
  std::string first = received.substr(0, first_end + 2);
  // Header names may come in any case. The cast to unsigned char is needed because tolower is
  // undefined for negative values, which a plain char can hold.
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(first.find("\r\ncontent-length: " + app_length + "\r\n"), std::string::npos) << first;
  // Skips the four bytes of the blank line. If HEAD had sent any body, those bytes would stand
  // here in place of the next status line.
  std::string rest = received.substr(first_end + 4);
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest.substr(0, 200);
  EXPECT_TRUE(rest.ends_with("\r\n\r\n" + icon)) << rest.size();
}

// The two targets answer differently, 200 for /instance/x and 404 for /nope, so the status shows
// which of the two replies was read.
TEST_F(GuardTest, KeepAliveServesSeveralRequests) {
  std::string one = "GET /instance/x HTTP/1.1\r\nhost: " + host() + "\r\n\r\n";
  std::string last = "GET /nope HTTP/1.1\r\nhost: " + host() + "\r\nconnection: close\r\n\r\n";
  // The raw helper reads the first reply; the connection must not be confused by
  // the pipelined second one.
  HttpResult r = svc().raw(one + last);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

// A refusal is decided on the header; the client must still get it when it is
// still sending a large body (no reset before the reply is read).
TEST_F(GuardTest, RefusalWithLargeBodyIsDelivered) {
  // At 921600 bytes the body is under the limit, so the 400 and 403 below are decided by the
  // headers and not by the size.
  const std::string body(900 * 1024, 'x');
  // Whether a reset overtakes the reply depends on timing, so a single good round would prove
  // little.
  for (int i = 0; i < 5; ++i) {
    HttpResult r = send("POST", "/api/login", {"host: " + host(), "content-type: text/plain"}, body);
    EXPECT_EQ(r.status, 400) << r.error;
    EXPECT_EQ(r.body, kExpectedJson);
    // This request has no content type either; 403 shows that Host is judged first with a large
    // body as well.
    HttpResult f = send("POST", "/api/login", {"host: localhost"}, body);
    EXPECT_EQ(f.status, 403) << f.error;
    // Three times the limit, so the service refuses while much of the body may still be on its
    // way.
    HttpResult big = send("POST", "/api/login", {"host: " + host(), "content-type: application/json"},
                          std::string(3 * 1024 * 1024, ' '));
    EXPECT_EQ(big.status, 413) << big.error;
  }
}

// A client that announces its body with "Expect: 100-continue" is told to go on
// at once instead of waiting out its own time-out.
TEST_F(GuardTest, ExpectContinueIsAnswered) {
  TempDir dir;
  std::string body_file = dir.file("body.json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl reads it. The 204800 blanks are within the limit but are not JSON, hence the
  // 400 expected below.
  std::ofstream(body_file) << std::string(200 * 1024, ' ');
  // Without a "100 Continue" curl would hold the body back for 5 seconds and then send it anyway,
  // so the status alone would look right. The total time tells the two apart: a wait takes more
  // than 5 seconds, and the test allows less than 2.
  std::string cmd = "curl -s -o /dev/null -w '%{http_code} %{time_total}' -H 'Content-Type: application/json' "
                    "-H 'Expect: 100-continue' --expect100-timeout 5 --data-binary @" + body_file +
                    " http://" + host() + "/api/login";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p) << "curl must be installed";
  char out[128] = {0};
  // Reads one byte less than the buffer holds, so the text stays zero-terminated for sscanf.
  size_t n = fread(out, 1, sizeof out - 1, p);
  // curl was not told to fail on HTTP errors, so the 400 still ends it with 0; any other exit
  // means that the transfer itself went wrong.
  ASSERT_EQ(pclose(p), 0) << "curl failed: " << std::string(out, n);
  int code = 0;
  double seconds = 0;
  ASSERT_EQ(sscanf(out, "%d %lf", &code, &seconds), 2) << out;
  EXPECT_EQ(code, 400) << "the body was read and judged";
  EXPECT_LT(seconds, 2.0) << "the client waited for a 100 Continue that never came";
}

// The policy is written as two literals joined by the compiler. The fixed length catches a blank
// lost at the seam, or a directive dropped from both the service and this constant, which the
// header comparison alone would accept.
TEST_F(GuardTest, CspIsTheFullPolicy) { EXPECT_EQ(std::string(kCsp).size(), 174u); }

}  // namespace
}  // namespace cv::test
