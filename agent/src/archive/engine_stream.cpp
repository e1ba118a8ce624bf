/*
 * Moves tar archives over the engine's socket with blocking HTTP calls, one connection to a
 * transfer. A download sends its request and reads the reply's header in open(), then read() lends
 * the caller's buffer to the parser piece by piece. An upload sends its header in open(), gathers
 * written bytes in a pending buffer that goes out as HTTP chunks, and must end with finish(),
 * which alone tells whether the engine accepted the archive. Two flags record that an upload is
 * over or that sending failed, and later writes are refused in either case.
 */
#include "archive/engine_stream.h"

#include <limits>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "engine/engine_client.h"
#include "engine/engine_request.h"

namespace cv::agent::archive {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using engine::LocalSocket;
using boost::system::error_code;

namespace {

constexpr size_t kChunkBytes = 1 << 20;

// The io_context comes first so that it is destroyed after the socket, which depends on it.
struct Connection {
  asio::io_context io;
  std::optional<LocalSocket> socket;
  boost::beast::flat_buffer buffer;
};

Error stream_error(std::string_view what, const error_code& ec) {
  return Error(ec.message()).context("container engine archive " + std::string(what) + " failed");
}

Status connect_to(Connection& c, const std::string& socket_path) {
  auto sock = engine::connect_engine_blocking(c.io, socket_path);
  if (!sock.ok()) return std::move(sock).error();
  c.socket.emplace(std::move(sock).value());
  return ok_status();
}

// Reads the rest of an error reply whose header has been parsed.
template <class Parser>
std::string read_error_body(Connection& c, Parser& parser) {
  std::string body;
  char chunk[4096];
  error_code ec;
  // The size is tested before each read of up to 4096 bytes, so the text ends at 69631 bytes at
  // most. A read error ends the loop and what has arrived is kept.
  while (!parser.is_done() && body.size() < 65536) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    bhttp::read(*c.socket, c.buffer, parser, ec);
    // need_buffer means that the lent buffer is full, not that reading failed.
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

Result<std::unique_ptr<EngineDownload>> EngineDownload::open(const std::string& socket_path,
                                                             const std::string& name,
                                                             const std::string& path) {
  auto impl = std::make_unique<Impl>();
  CV_TRY_STATUS(connect_to(impl->conn, socket_path));
  auto req = engine::engine_request<bhttp::empty_body>(bhttp::verb::get, engine::archive_target(name, path));
  error_code ec;
  bhttp::write(*impl->conn.socket, req, ec);
  if (ec) return stream_error("request", ec);
  // Beast's parser has a default limit on the body, which a large archive could exceed.
  impl->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  bhttp::read_header(*impl->conn.socket, impl->conn.buffer, impl->parser, ec);
  if (ec) return stream_error("reply", ec);
  unsigned status = impl->parser.get().result_int();
  if (status < 200 || status >= 300) {
    return engine::engine_error(status, read_error_body(impl->conn, impl->parser));
  }
  return std::unique_ptr<EngineDownload>(new EngineDownload(std::move(impl)));
}

// The parser lowers the body size by what it stores: with size 65536 and 60000 left over, 5536
// bytes arrived. A round that yields no bytes is repeated, because returning 0 would look like the
// end.
Result<size_t> EngineDownload::read(char* buf, size_t size) {
  auto& p = impl_->parser;
  while (!p.is_done()) {
    p.get().body().data = buf;
    p.get().body().size = size;
    error_code ec;
    bhttp::read(*impl_->conn.socket, impl_->conn.buffer, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return stream_error("download", ec);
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

Result<std::unique_ptr<EngineUpload>> EngineUpload::open(const std::string& socket_path,
                                                         const std::string& name,
                                                         const std::string& path) {
  auto impl = std::make_unique<Impl>();
  CV_TRY_STATUS(connect_to(impl->conn, socket_path));
  // The body goes out as chunks of the archive while it is produced.
  auto req = engine::engine_request<bhttp::empty_body>(bhttp::verb::put, engine::archive_target(name, path));
  req.set(bhttp::field::content_type, "application/x-tar");
  req.chunked(true);
  // Just the header is serialised here; flush() and finish() write the chunks of the body by hand.
  bhttp::request_serializer<bhttp::empty_body> head(req);
  error_code ec;
  bhttp::write_header(*impl->conn.socket, head, ec);
  if (ec) return stream_error("request", ec);
  // The extra 64 KiB lets the write that crosses the threshold fit without a new allocation, if it
  // is no larger than that.
  impl->pending.reserve(kChunkBytes + 65536);
  return std::unique_ptr<EngineUpload>(new EngineUpload(std::move(impl)));
}

Status EngineUpload::flush() {
  auto& pending = impl_->pending;
  // An empty buffer must not be sent, since a chunk of length zero ends a chunked body.
  if (pending.empty()) return ok_status();
  error_code ec;
  asio::write(*impl_->conn.socket, bhttp::make_chunk(asio::buffer(pending)), ec);
  pending.clear();
  if (ec) {
    // The bytes are gone and the body has a gap, so write() refuses from now on.
    impl_->broken = true;
    return stream_error("upload", ec);
  }
  return ok_status();
}

// The threshold is tested after appending, so a chunk can be larger than it: 1048000 pending bytes
// plus 65536 go out as one chunk of 1113536.
Status EngineUpload::write(const char* data, size_t size) {
  if (impl_->broken || impl_->finished) return Error("container engine archive upload is closed");
  impl_->pending.append(data, size);
  if (impl_->pending.size() >= kChunkBytes) return flush();
  return ok_status();
}

Status EngineUpload::finish() {
  Status flushed = flush();
  // Set before the network steps, so the destructor does not abort whatever their outcome.
  impl_->finished = true;
  error_code ec;
  if (flushed.ok()) asio::write(*impl_->conn.socket, bhttp::make_chunk_last(), ec);
  // Even after a failed write the engine may have answered why it stopped reading.
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(1 << 20);
  error_code rec;
  bhttp::read(*impl_->conn.socket, impl_->conn.buffer, parser, rec);
  // Without a readable reply, the earliest failure is reported: the flush, then the last chunk,
  // then the reply itself.
  if (rec) {
    if (!flushed.ok()) return flushed;
    if (ec) return stream_error("upload", ec);
    return stream_error("reply", rec);
  }
  unsigned status = parser.get().result_int();
  // The engine's own refusal explains more than a broken write, so it comes before the flush
  // error. A 2xx reply does not hide a failed flush.
  if (status < 200 || status >= 300) return engine::engine_error(status, parser.get().body());
  if (!flushed.ok()) return flushed;
  return ok_status();
}

void EngineUpload::abort() {
  // Marks the upload as over, so write() refuses and the destructor does not close again.
  impl_->finished = true;
  error_code ec;
  if (impl_->conn.socket) impl_->conn.socket->close(ec);
}

}  // namespace cv::agent::archive
