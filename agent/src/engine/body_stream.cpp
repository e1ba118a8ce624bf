/*
 * Reads a long engine reply in pieces on a connection of its own, unpacks the engine's framed
 * output, and issues the calls for an interactive terminal. Opening a body stream sends the
 * request and reads just the header; each later pull continues with the same socket, buffer and
 * parser. A terminal is created first, then started by its id, and can be resized through that id.
 */
#include "engine/body_stream.h"

#include <limits>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

namespace cv::agent::engine {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {
constexpr auto kAwait = asio::use_awaitable;
constexpr size_t kPiece = 16384;
}  // namespace

EngineBodyStream::EngineBodyStream(LocalSocket socket) : socket_(std::move(socket)) {
  // Beast limits reply bodies to a few megabytes by default, which a followed log would exceed.
  parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
}

Task<Result<std::unique_ptr<EngineBodyStream>>> EngineBodyStream::open(std::string socket_path,
                                                                       Verb method,
                                                                       std::string target) {
  auto sock = co_await connect_engine(socket_path);
  if (!sock.ok()) co_return std::move(sock).error();
  auto req = engine_request<bhttp::empty_body>(method, target);
  req.prepare_payload();
  error_code ec;
  co_await bhttp::async_write(*sock, req, asio::redirect_error(kAwait, ec));
  if (ec) co_return engine_io_error("request", ec);

  // The stream object exists before the header is read because its buffer may already catch the
  // first body bytes, which next must find there.
  auto stream = std::make_unique<EngineBodyStream>(std::move(sock).value());
  co_await bhttp::async_read_header(stream->socket_, stream->buffer_, stream->parser_,
                                    asio::redirect_error(kAwait, ec));
  if (ec) co_return engine_io_error("reply", ec);
  unsigned status = stream->parser_.get().result_int();
  if (status < 200 || status >= 300) {
    std::string body;
    for (;;) {
      auto piece = co_await stream->next();
      // Collects the error text within bounds: at most 65536 bytes are held before a piece of up
      // to 16384 is added, so it ends at 81920 at most. A read failure only cuts the text short,
      // and the status is still reported.
      if (!piece.ok() || piece->empty() || body.size() > 65536) break;
      body += *piece;
    }
    co_return engine_error(status, body);
  }
  co_return std::move(stream);
}

Task<Result<std::string>> EngineBodyStream::next() {
  std::string piece(kPiece, '\0');
  while (!parser_.is_done()) {
    // The parser moves this pointer and lowers the size as it writes, so both are set afresh on
    // each round.
    parser_.get().body().data = piece.data();
    parser_.get().body().size = piece.size();
    error_code ec;
    co_await bhttp::async_read_some(socket_, buffer_, parser_, asio::redirect_error(kAwait, ec));
    // Means that the piece is full, not that the read failed.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) co_return std::string();
    if (ec) co_return engine_io_error("stream", ec);
    // The size field now holds the unused room: 384 left of 16384 means 16000 bytes arrived. With
    // none, the loop reads again, because an empty result would tell the caller that the body has
    // ended.
    size_t got = piece.size() - parser_.get().body().size;
    if (got > 0) {
      piece.resize(got);
      co_return piece;
    }
  }
  co_return std::string();
}

void EngineBodyStream::close() {
  error_code ec;
  socket_.close(ec);
}

std::string StreamJoiner::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::string out;
  size_t pos = 0;
  while (pending_.size() - pos >= 8) {
    const auto* h = reinterpret_cast<const unsigned char*>(pending_.data() + pos);
    uint32_t len = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
    // The header's last four bytes give the payload length, highest byte first. If it says 5 and 3
    // payload bytes are here, all 11 bytes stay pending until the next feed.
    if (pending_.size() - pos - 8 < len) break;
    out.append(pending_, pos + 8, len);
    pos += 8 + len;
  }
  // Consumed frames are dropped once after the loop, which avoids shifting the text for each
  // frame.
  pending_.erase(0, pos);
  return out;
}

Task<Result<std::string>> create_tty_exec(EngineClient& engine, std::string container,
                                        std::vector<std::string> argv, std::vector<std::string> env) {
  Json spec = Json::object();
  spec["AttachStdin"] = true;
  spec["AttachStdout"] = true;
  spec["AttachStderr"] = true;
  // With a TTY the engine sends raw bytes without frame headers, so this output must not go
  // through StreamJoiner. start_tty_exec has to state the same mode.
  spec["Tty"] = true;
  spec["Env"] = env;
  spec["Cmd"] = argv;
  auto created = co_await engine.call_json(Verb::post, "/containers/" + query_escape(container) + "/exec",
                                          std::move(spec));
  if (!created.ok()) co_return std::move(created).error();
  if (!created->is_object() || !created->contains("Id") || !(*created)["Id"].is_string())
    co_return Error("container engine reply lacks Id");
  co_return (*created)["Id"].get<std::string>();
}

Task<Result<std::unique_ptr<EngineStream>>> start_tty_exec(EngineClient& engine, std::string execId) {
  Json start = Json::object();
  start["Detach"] = false;
  start["Tty"] = true;
  co_return co_await engine.open_stream(Verb::post, "/exec/" + query_escape(execId) + "/start",
                                       to_compact(start));
}

Task<Status> resize_exec(EngineClient& engine, std::string execId, int64_t cols, int64_t rows) {
  std::string target = "/exec/" + query_escape(execId) + "/resize?h=" + std::to_string(rows) +
                       "&w=" + std::to_string(cols);
  auto reply = co_await engine.call(Verb::post, std::move(target));
  if (!reply.ok()) co_return std::move(reply).error();
  // Uses the plain call and checks the status itself, as there is no JSON in the reply that it
  // needs.
  if (reply->status < 200 || reply->status >= 300) co_return engine_error(reply->status, reply->body);
  co_return ok_status();
}

}  // namespace cv::agent::engine
