// One route of the HTTPS edge benchmark (bench/edge_bench.sh runs the routes side
// by side): `count` requests one after another on one client, over one kept-alive
// connection or a new connection (and TLS handshake) per request; prints requests
// per second and the p50/p99 of the request times in microseconds.
//
//   edge_bench NAME IP PORT PATH COUNT [--tls SNI CAFILE] [--proxy-line] [--new-connection]
//              [--host HOST] [--bearer TOKEN]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string name, ip, path, host, bearer, sni, ca;
  int port = 0, count = 0;
  bool tls = false, proxy_line = false, new_connection = false;
};

// Exits the process at once, so callers need no error path and an aborted run prints no figures.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "edge_bench: %s\n", what.c_str());
  std::exit(1);
}

// One blocking TCP connection, with TLS on top when a context is given. It owns the descriptor and
// the TLS object and releases both in its destructor. `ssl_` being null selects plain reads and
// writes, and `buf_` holds received bytes that no response has used yet.
class Connection {
 public:
  Connection(const Options& o, SSL_CTX* ctx) {
    // A colon occurs only in IPv6 addresses, so it decides the address family.
    bool v6 = o.ip.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Turns off the delaying of small packets, which could otherwise add waiting time to the
    // measured requests.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage sa{};
    socklen_t len;
    if (v6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&sa);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(static_cast<uint16_t>(o.port));
      ::inet_pton(AF_INET6, o.ip.c_str(), &s->sin6_addr);
      len = sizeof *s;
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&sa);
      s->sin_family = AF_INET;
      s->sin_port = htons(static_cast<uint16_t>(o.port));
      ::inet_pton(AF_INET, o.ip.c_str(), &s->sin_addr);
      len = sizeof *s;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0) die("connect: " + std::string(std::strerror(errno)));
    // The PROXY line must be the first bytes on the connection, in clear text and ahead of the TLS
    // handshake. It gives the loopback address for both ends; the source port is the socket's own.
    if (o.proxy_line) {
      sockaddr_in mine{};
      socklen_t ml = sizeof mine;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &ml);
      std::string line = "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(ntohs(mine.sin_port)) + " " +
                         std::to_string(o.port) + "\r\n";
      raw_write(line);
    }
    if (ctx) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd_);
      // The same name is sent to the server for choosing its certificate and set as the name that
      // certificate must match. Both must be set before the handshake.
      SSL_set_tlsext_host_name(ssl_, o.sni.c_str());
      SSL_set1_host(ssl_, o.sni.c_str());
      if (SSL_connect(ssl_) != 1) die("TLS handshake failed");
    }
  }
  ~Connection() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  void write(const std::string& bytes) {
    if (!ssl_) return raw_write(bytes);
    if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) die("TLS write failed");
  }
  // Reads one response; returns its status.
  int read_response() {
    // Bytes may arrive in any split, so reading goes on until the blank line that ends the headers
    // is there. The body is then removed as well, which leaves the buffer at the start of the next
    // response.
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    // The status code follows "HTTP/1.1 ", which is 9 characters long.
    int status = std::atoi(head.c_str() + 9);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
      // 17 is the length of the searched text, line break and colon included; the conversion skips
      // the space after it.
      size_t n = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
      while (buf_.size() < n) fill();
      buf_.erase(0, n);
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) fill();
        // For "5\r\nhello\r\n" the size line ends at 1 and n is 5, so 1 + 2 + 5 + 2 = 10 bytes are
        // needed and removed. The chunk of size 0 ends the body after its own line break is
        // removed.
        size_t n = std::strtoul(buf_.c_str(), nullptr, 16);
        while (buf_.size() < eol + 2 + n + 2) fill();
        buf_.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
    }
    return status;
  }

 private:
  void raw_write(const std::string& bytes) {
    // A partial send counts as a failure. MSG_NOSIGNAL makes a closed peer show up as an error
    // here instead of a signal that kills the process.
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) die("write failed");
  }
  // Blocks until at least one byte is added or the process ends, so the loops that call it cannot
  // spin without progress.
  void fill() {
    char tmp[16384];
    int n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
    if (n <= 0) die("connection ended before the response");
    buf_.append(tmp, static_cast<size_t>(n));
  }
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) die("usage: edge_bench NAME IP PORT PATH COUNT [options]");
  Options o;
  o.name = argv[1];
  o.ip = argv[2];
  o.port = std::atoi(argv[3]);
  o.path = argv[4];
  o.count = std::atoi(argv[5]);
  // The default Host header is the address and port; --host replaces it.
  o.host = o.ip + ":" + argv[3];
  for (int i = 6; i < argc; ++i) {
    std::string a = argv[i];
    // An option that lacks its values fails this test and ends up in the unknown option branch.
    if (a == "--tls" && i + 2 < argc) {
      o.tls = true;
      o.sni = argv[++i];
      o.ca = argv[++i];
    } else if (a == "--proxy-line") {
      o.proxy_line = true;
    } else if (a == "--new-connection") {
      o.new_connection = true;
    } else if (a == "--host" && i + 1 < argc) {
      o.host = argv[++i];
    } else if (a == "--bearer" && i + 1 < argc) {
      o.bearer = argv[++i];
    } else {
      die("unknown option " + a);
    }
  }
  SSL_CTX* ctx = nullptr;
  if (o.tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_load_verify_locations(ctx, o.ca.c_str(), nullptr) != 1) die("cannot load " + o.ca);
    // Makes the handshake fail when the certificate does not verify against the loaded CA file or
    // does not match the name set on the connection.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A new connection per request means a full handshake each time, as for a
    // client that keeps nothing.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  }
  // Built once, so that each request sends the same bytes and string building stays out of the
  // timings. HTTP/1.1 keeps the connection open by default, which the kept connection relies on.
  std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\n";
  if (!o.bearer.empty()) request += "Authorization: Bearer " + o.bearer + "\r\n";
  request += "\r\n";

  std::vector<double> times;
  times.reserve(static_cast<size_t>(o.count));
  std::unique_ptr<Connection> kept;
  auto begin = Clock::now();
  for (int i = 0; i < o.count; ++i) {
    // Taken before a fresh connection is made, so in that mode each time includes the TCP and TLS
    // set-up.
    auto t0 = Clock::now();
    std::unique_ptr<Connection> fresh;
    if (o.new_connection) {
      fresh = std::make_unique<Connection>(o, ctx);
    } else if (!kept) {
      kept = std::make_unique<Connection>(o, ctx);
      t0 = Clock::now();  // the one connection's set-up is not a request's time
    }
    Connection& c = o.new_connection ? *fresh : *kept;
    c.write(request);
    int status = c.read_response();
    if (status != 200) die(o.name + ": status " + std::to_string(status));
    // Closes a fresh connection before the clock is read, so its teardown counts too; with a kept
    // connection this does nothing.
    fresh.reset();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // This total also covers the set-up of the kept connection, unlike the individual times.
  double total = std::chrono::duration<double>(Clock::now() - begin).count();
  std::sort(times.begin(), times.end());
  // Picks an element by its rank and so needs the sorted list: of 200 times, p99 takes index 198.
  // The minimum keeps the index inside the list.
  auto pct = [&](double p) { return times[std::min(times.size() - 1, static_cast<size_t>(p * static_cast<double>(times.size())))]; };
  std::printf("%-34s %-13s %9.0f req/s   p50 %8.1f us   p99 %8.1f us\n", o.name.c_str(), o.path.c_str(),
              static_cast<double>(o.count) / total, pct(0.50), pct(0.99));
  // A kept connection is still alive here; its TLS object holds its own reference to the context,
  // so this only gives up ours.
  if (ctx) SSL_CTX_free(ctx);
  return 0;
}
