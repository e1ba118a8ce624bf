#include "archive/engine_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <limits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "engine/engine_client.h"

namespace cv::agent::archive {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using LocalSocket = asio::local::stream_protocol::socket;
using boost::system::error_code;

namespace {

constexpr size_t kChunkBytes = 1 << 20;

struct Connection {
  asio::io_context io;
  LocalSocket socket{io};
  boost::beast::flat_buffer buffer;
};

Error streamError(std::string_view what, const error_code& ec) {
  return Error(ec.message()).context("container engine archive " + std::string(what) + " failed");
}

Status connectTo(Connection& c, const std::string& socketPath) {
  // Opened by hand so the descriptor is close-on-exec from the start.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error().context("container engine socket failed");
  error_code ec;
  c.socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return streamError("socket", ec);
  }
  c.socket.connect(asio::local::stream_protocol::endpoint(socketPath), ec);
  if (ec) return Error(ec.message()).context("Cannot reach the container engine at " + socketPath);
  return ok_status();
}

std::string archiveTarget(const std::string& name, const std::string& path) {
  return std::string(engine::kApiPrefix) + "/containers/" + engine::queryEscape(name) +
         "/archive?path=" + engine::queryEscape(path);
}

// Reads the rest of an error reply whose header has been parsed.
template <class Parser>
std::string readErrorBody(Connection& c, Parser& parser) {
  std::string body;
  char chunk[4096];
  error_code ec;
  while (!parser.is_done() && body.size() < 65536) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    bhttp::read(c.socket, c.buffer, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    body.append(chunk, sizeof chunk - parser.get().body().size);
    if (ec) break;
  }
  return body;
}

}  // namespace

// ---- download ----

struct EngineDownload::Impl {
  Connection conn;
  bhttp::response_parser<bhttp::buffer_body> parser;
};

EngineDownload::EngineDownload(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EngineDownload::~EngineDownload() = default;

Result<std::unique_ptr<EngineDownload>> EngineDownload::open(const std::string& socketPath,
                                                             const std::string& name,
                                                             const std::string& path) {
  auto impl = std::make_unique<Impl>();
  CV_TRY_STATUS(connectTo(impl->conn, socketPath));
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, archiveTarget(name, path), 11};
  req.set(bhttp::field::host, "docker");
  req.set(bhttp::field::user_agent, "corvantis-agent");
  error_code ec;
  bhttp::write(impl->conn.socket, req, ec);
  if (ec) return streamError("request", ec);
  impl->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  bhttp::read_header(impl->conn.socket, impl->conn.buffer, impl->parser, ec);
  if (ec) return streamError("reply", ec);
  unsigned status = impl->parser.get().result_int();
  if (status < 200 || status >= 300) {
    return engine::engineError(status, readErrorBody(impl->conn, impl->parser));
  }
  return std::unique_ptr<EngineDownload>(new EngineDownload(std::move(impl)));
}

Result<size_t> EngineDownload::read(char* buf, size_t size) {
  auto& p = impl_->parser;
  while (!p.is_done()) {
    p.get().body().data = buf;
    p.get().body().size = size;
    error_code ec;
    bhttp::read(impl_->conn.socket, impl_->conn.buffer, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return streamError("download", ec);
    size_t got = size - p.get().body().size;
    if (got > 0) return got;
  }
  return size_t{0};
}

// ---- upload ----

struct EngineUpload::Impl {
  Connection conn;
  std::string pending;
  bool finished = false;
  bool broken = false;
};

EngineUpload::EngineUpload(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EngineUpload::~EngineUpload() {
  if (impl_ && !impl_->finished) abort();
}

Result<std::unique_ptr<EngineUpload>> EngineUpload::open(const std::string& socketPath,
                                                         const std::string& name,
                                                         const std::string& path) {
  auto impl = std::make_unique<Impl>();
  CV_TRY_STATUS(connectTo(impl->conn, socketPath));
  std::string head = "PUT " + archiveTarget(name, path) +
                     " HTTP/1.1\r\nHost: docker\r\nUser-Agent: corvantis-agent\r\n"
                     "Content-Type: application/x-tar\r\nTransfer-Encoding: chunked\r\n\r\n";
  error_code ec;
  asio::write(impl->conn.socket, asio::buffer(head), ec);
  if (ec) return streamError("request", ec);
  impl->pending.reserve(kChunkBytes + 65536);
  return std::unique_ptr<EngineUpload>(new EngineUpload(std::move(impl)));
}

Status EngineUpload::flush() {
  auto& pending = impl_->pending;
  if (pending.empty()) return ok_status();
  char size[32];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", pending.size());
  std::array<asio::const_buffer, 3> parts = {asio::buffer(size, static_cast<size_t>(n)),
                                             asio::buffer(pending), asio::buffer("\r\n", 2)};
  error_code ec;
  asio::write(impl_->conn.socket, parts, ec);
  pending.clear();
  if (ec) {
    impl_->broken = true;
    return streamError("upload", ec);
  }
  return ok_status();
}

Status EngineUpload::write(const char* data, size_t size) {
  if (impl_->broken || impl_->finished) return Error("container engine archive upload is closed");
  impl_->pending.append(data, size);
  if (impl_->pending.size() >= kChunkBytes) return flush();
  return ok_status();
}

Status EngineUpload::finish() {
  Status flushed = flush();
  impl_->finished = true;
  error_code ec;
  if (flushed.ok()) asio::write(impl_->conn.socket, asio::buffer("0\r\n\r\n", 5), ec);
  // Even after a failed write the engine may have answered why it stopped reading.
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(1 << 20);
  error_code rec;
  bhttp::read(impl_->conn.socket, impl_->conn.buffer, parser, rec);
  if (rec) {
    if (!flushed.ok()) return flushed;
    if (ec) return streamError("upload", ec);
    return streamError("reply", rec);
  }
  unsigned status = parser.get().result_int();
  if (status < 200 || status >= 300) return engine::engineError(status, parser.get().body());
  if (!flushed.ok()) return flushed;
  return ok_status();
}

void EngineUpload::abort() {
  impl_->finished = true;
  error_code ec;
  impl_->conn.socket.close(ec);
}

}  // namespace cv::agent::archive
