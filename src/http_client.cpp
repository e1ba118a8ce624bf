/*
 * Runs one blocking HTTP exchange per call on a fresh libcurl handle and gathers the answer
 * through C callbacks. perform keeps a Transfer on its stack and gives curl its address; on_header
 * and on_body fill it while curl_easy_perform runs, and perform then chooses between a reply and
 * an error from it and curl's result code. The only state shared between calls is libcurl's global
 * set-up, which build does once, so build comes before perform.
 */
#include "http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "common/limits.h"
#include "common/os/descriptors.h"

namespace cv {
namespace {

struct Transfer {
  const HttpRequest* request;
  HttpReply reply;
  Status sink_status;
  bool interim = false;        // the response being read is a 1xx one
  bool headers_done = false;   // a final response's header block has ended
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->request->sink) {
    // The sink's own error is kept because curl can report only a general write failure for it.
    t->sink_status = t->request->sink(std::string_view(data, n));
    if (!t->sink_status.ok()) return CURL_WRITEFUNC_ERROR;
  } else {
    t->reply.body.append(data, n);
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->reply.headers.clear();  // a new response (after a redirect or a 100)
    size_t space = line.find(' ');
    // The digit after the first space gives the response class: "HTTP/1.1 100 Continue" has '1'
    // there and is interim, "HTTP/1.1 200 OK" has '2' and is not.
    t->interim = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
    t->headers_done = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // A blank line ends a header block, but after a 1xx block the real response is still to come.
    if (!t->interim) t->headers_done = true;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  t->reply.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

// libcurl's own sockets would be inherited by every child started meanwhile.
curl_socket_t open_socket(void*, curlsocktype, struct curl_sockaddr* addr) {
  return os::open_socket(addr->family, addr->socktype, addr->protocol);
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::build() {
  // The outcome is static too, so a failed set-up is not tried again and later calls return the
  // same error.
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return Error(curl_easy_strerror(init));
  return std::make_shared<HttpClient>();
}

Result<HttpReply> HttpClient::perform(const HttpRequest& request) const {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error("Failed to start an HTTP request");
  CURL* c = curl.get();
  Transfer t{&request, {}, {}};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");    // no proxy from the environment
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (request.send_user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits().http_connect.count()));
  if (request.total_limit.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect to another scheme, such as file, ends the transfer with an error.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // POST and PUT take this path even with an empty body, so they announce a length of 0. The
  // explicit size lets a body contain zero bytes. Curl does not copy the data, so request.body
  // must stay unchanged until the transfer ends.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    if (value.empty()) line = name + ";";  // curl's form for a header with an empty value
    // The append returns the head of the same list, so ownership is released first; otherwise
    // reset would free the list it is about to hold.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
    std::string lower = name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "expect") has_expect = true;
  }
  // No "Expect: 100-continue" pause on larger bodies.
  if (!has_expect) headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  // Checked before rc, because a sink that stops the transfer also makes curl fail; the caller
  // gets the sink's error, even with keep_reply_on_body_failure set.
  if (!t.sink_status.ok()) return std::move(t.sink_status).error();
  // A time-out halfway through the body of a 200 response gives status 200, the half received and
  // body_failed; the same time-out before the headers end is a plain error.
  if (rc != CURLE_OK && request.keep_reply_on_body_failure && t.headers_done) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.reply.status);
    t.reply.body_failed = true;
    t.reply.body_error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::move(t.reply);
  }
  if (rc != CURLE_OK) {
    // The buffer holds the more detailed text but may be empty; then the general text for the code
    // is used.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Error(text);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.reply.status);
  return std::move(t.reply);
}

}  // namespace cv
