#include "streams.h"

#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket.hpp>

#include "common/utf8.h"
#include "containers.h"
#include "engine/body_stream.h"
#include "engine/engine_client.h"
#include "query.h"
#include "stats_sample.h"

namespace cv::agent {

namespace websocket = boost::beast::websocket;
namespace bhttp = http::bhttp;
using boost::system::error_code;
using engine::Verb;
using WebSocket = websocket::stream<http::beast::tcp_stream>;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::use_awaitable;

// Length of the UTF-8 sequence a lead byte starts (0 for a continuation byte).
size_t sequence_length(unsigned char lead) {
  // The lead byte alone gives the length: 0x41 stands alone, 0xE2 starts three bytes. Values from
  // 0xF8 up start no valid sequence and count as one byte.
  if (lead < 0x80) return 1;
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  return 1;
}

// A failed close is ignored, since the caller is done with the socket either way.
Task<void> close_with(WebSocket& ws, uint16_t code, std::string reason) {
  error_code ec;
  co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), asio::redirect_error(kAwait, ec));
}

Task<void> close_setup_failure(WebSocket& ws, const Error& error) {
  co_await close_with(ws, static_cast<uint16_t>(websocket::close_code::internal_error), setup_failure_reason(error.message()));
}

// What one stream socket shares between its two directions. Both run on one strand.
struct Session {
  WebSocket& ws;
  bool socketGone = false;  // the peer closed or the socket failed: send nothing more
};

// Reads the socket until it ends; `on_text` gets every text message. Ending calls
// `stop_source` so that the source's own loop ends too.
template <class OnText, class StopSource>
Task<void> read_socket(Session& s, OnText on_text, StopSource stop_source) {
  for (;;) {
    // A fresh buffer for each message keeps the bytes of one from running into the next.
    http::beast::flat_buffer buffer;
    error_code ec;
    co_await s.ws.async_read(buffer, asio::redirect_error(kAwait, ec));
    if (ec) break;
    // Binary messages are read and dropped.
    if (!s.ws.got_text()) continue;
    std::string text = http::beast::buffers_to_string(buffer.data());
    // The handler is awaited before the next read, so messages take effect in the order they
    // arrived.
    Task<void> handled = on_text(std::move(text));
    co_await std::move(handled);
  }
  // The flag must be set before the source is stopped: the output loop wakes up when its source
  // closes, and must already see that it may not send or close any more.
  s.socketGone = true;
  stop_source();
}

// Returns false when the socket is gone or the write fails, which tells the output loop to stop.
// The payload is not copied here, so the caller must keep it alive until this completes.
Task<bool> send_message(Session& s, std::string_view payload, bool text) {
  if (s.socketGone) co_return false;
  s.ws.text(text);
  error_code ec;
  co_await s.ws.async_write(asio::buffer(payload.data(), payload.size()), asio::redirect_error(kAwait, ec));
  co_return !ec;
}

// Ends the socket after the source ended (1000) or failed (1011).
Task<void> finish(Session& s, bool failed) {
  // When the peer has already gone there is nobody to send a close frame to.
  if (s.socketGone) co_return;
  if (failed) co_await close_with(s.ws, static_cast<uint16_t>(websocket::close_code::internal_error), kStreamError);
  else co_await close_with(s.ws, static_cast<uint16_t>(websocket::close_code::normal), "");
}

// ---- terminal ----

Task<void> run_terminal(WebSocket& ws, engine::EngineClient& engine, std::string container) {
  // Creating and starting the shell are separate engine calls, and either can fail. Both happen
  // before the two loops start, so a failure can still be reported as the close reason.
  std::vector<std::string> argv = {"/bin/sh", "-c", kTerminalScript};
  std::vector<std::string> env = {"TERM=xterm-256color"};
  auto execId = co_await engine::create_tty_exec(engine, container, std::move(argv), std::move(env));
  if (!execId.ok()) co_return co_await close_setup_failure(ws, execId.error());
  auto started = co_await engine::start_tty_exec(engine, *execId);
  if (!started.ok()) co_return co_await close_setup_failure(ws, started.error());
  engine::EngineStream& shell = **started;
  Session s{ws};

  auto output = [&]() -> Task<void> {
    bool failed = false;
    for (;;) {
      auto got = co_await shell.read();
      if (!got.ok()) failed = true;
      // An empty read means that the shell's output ended normally, while an error is remembered
      // so that the socket closes with 1011 instead of 1000.
      if (!got.ok() || got->empty()) break;
      if (!co_await send_message(s, *got, /*text=*/false)) break;
    }
    co_await finish(s, failed);
  };
  // Handles messages such as {"t":"input","d":"ls\n"} and {"t":"resize","cols":80,"rows":24}.
  // Malformed JSON, unknown kinds and fields of the wrong type are ignored without ending the
  // session.
  auto on_text = [&](std::string text) -> Task<void> {
    auto message = parse_json_strict(text);
    if (!message.ok() || !message->is_object()) co_return;
    auto kind = message->find("t");
    if (kind == message->end() || !kind->is_string()) co_return;
    if (kind->get<std::string>() == "input") {
      auto d = message->find("d");
      if (d == message->end() || !d->is_string()) co_return;
      std::string bytes = d->get<std::string>();
      auto wrote = co_await shell.write(std::move(bytes));
      (void)wrote;  // a broken shell ends the output loop, which closes the socket
    } else if (kind->get<std::string>() == "resize") {
      auto cols = message->find("cols");
      auto rows = message->find("rows");
      if (cols == message->end() || rows == message->end() || !cols->is_number_integer() ||
          !rows->is_number_integer())
        co_return;
      int64_t c = cols->get<int64_t>(), r = rows->get<int64_t>();
      // Each dimension must lie within 1 to 65535; other sizes are dropped before the engine is
      // asked.
      if (c <= 0 || r <= 0 || c > 65535 || r > 65535) co_return;
      auto resized = co_await engine::resize_exec(engine, *execId, c, r);
      (void)resized;  // the terminal goes on at its old size
    }
  };
  auto stop = [&] { shell.close(); };
  // The operator completes only when both loops have ended, so the locals they capture by
  // reference stay valid throughout.
  Task<void> both = output() && read_socket(s, on_text, stop);
  co_await std::move(both);
  // The reading loop has normally closed the shell already, so close must tolerate a second call.
  shell.close();
}

// ---- logs and statistics: a streamed engine reply turned into text messages ----

template <class Transform>
Task<void> run_body_stream(WebSocket& ws, engine::EngineBodyStream& body, Transform transform) {
  // `transform` turns one piece of the body into zero or more text messages. It is called in
  // stream order and may keep unfinished input between calls, as both callers do.
  Session s{ws};
  auto output = [&]() -> Task<void> {
    bool failed = false;
    for (;;) {
      auto piece = co_await body.next();
      if (!piece.ok()) failed = true;
      if (!piece.ok() || piece->empty()) break;
      bool sent = true;
      for (const std::string& message : transform(*piece)) {
        sent = co_await send_message(s, message, /*text=*/true);
        // This break leaves only the inner loop; `sent` carries the failure out to the outer one.
        if (!sent) break;
      }
      if (!sent) break;
    }
    co_await finish(s, failed);
  };
  // Clients have nothing to say on these streams, but the socket must still be read so that its
  // closing is noticed and stops the body.
  auto ignore = [](std::string) -> Task<void> { co_return; };
  auto stop = [&] { body.close(); };
  Task<void> both = output() && read_socket(s, ignore, stop);
  co_await std::move(both);
  body.close();
}

Task<void> run_logs(WebSocket& ws, engine::EngineClient& engine, std::string container) {
  // The container is inspected first because its Tty setting decides how the log bytes must be
  // read.
  auto inspected = co_await engine.inspect_container(container);
  if (!inspected.ok()) co_return co_await close_setup_failure(ws, inspected.error());
  if (!*inspected) co_return co_await close_setup_failure(ws, Error("No such container: " + container, 404));
  const Json* tty = nullptr;
  if (auto config = (*inspected)->find("Config"); config != (*inspected)->end() && config->is_object())
    if (auto t = config->find("Tty"); t != config->end()) tty = &*t;
  // Without a terminal the engine wraps stdout and stderr in frames; with one it sends raw bytes.
  // A missing or non-boolean Tty is treated as framed.
  bool multiplexed = !(tty && tty->is_boolean() && tty->get<bool>());

  std::string target = "/containers/" + engine::query_escape(container) +
                       "/logs?follow=1&stdout=1&stderr=1&tail=" + std::to_string(kLogTail);
  auto opened = co_await engine::EngineBodyStream::open(engine.socket_path(), Verb::get, std::move(target));
  if (!opened.ok()) co_return co_await close_setup_failure(ws, opened.error());
  engine::StreamJoiner joiner;
  std::string carry;
  auto transform = [&](const std::string& piece) {
    // Frames are taken apart before the text is decoded, since a frame header in the middle would
    // corrupt a character split between pieces. `carry` and `joiner` live outside the lambda so
    // that they last for the whole stream.
    std::string text = take_utf8(carry, multiplexed ? joiner.feed(piece) : piece);
    std::vector<std::string> out;
    if (!text.empty()) out.push_back(std::move(text));
    return out;
  };
  co_await run_body_stream(ws, **opened, transform);
}

Task<void> run_stats(WebSocket& ws, engine::EngineClient& engine, std::string container) {
  std::string target = "/containers/" + engine::query_escape(container) + "/stats?stream=1";
  auto opened = co_await engine::EngineBodyStream::open(engine.socket_path(), Verb::get, std::move(target));
  if (!opened.ok()) co_return co_await close_setup_failure(ws, opened.error());
  std::string pending;
  auto transform = [&](const std::string& piece) {
    // Pieces need not end at line breaks. If `pending` becomes one full line and half of the next,
    // the first yields a sample and the half waits for more bytes.
    pending += piece;
    std::vector<std::string> out;
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto record = parse_json_strict(line);
      // A line that does not parse is skipped, and the stream goes on with the next one.
      if (!record.ok()) continue;
      out.push_back(to_compact(compute_stats(*record)));
    }
    return out;
  };
  co_await run_body_stream(ws, **opened, transform);
}

// One stream socket from the upgrade to its end, on the strand it was started on.
Task<void> serve_stream(std::shared_ptr<WebSocket> ws, http::Request request, std::string scope,
                       std::string key, engine::EngineClient& engine) {
  // The socket's own pings watch the peer; the TCP layer's timer must stay off.
  ws->next_layer().expires_never();
  ws->set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
  error_code ec;
  // The upgrade is accepted before the token is checked, because a close code such as 4401 can
  // only be sent over an open WebSocket.
  co_await ws->async_accept(request, asio::redirect_error(kAwait, ec));
  if (ec) co_return;
  std::string_view target(request.target().data(), request.target().size());
  auto token = query_value(target, "token");
  if (!token.ok() || !*token) co_return co_await close_with(*ws, kCloseUnauthorised, kMissingToken);
  auto verified = verify_stream_token(key, **token, scope);
  if (!verified.ok()) co_return co_await close_with(*ws, kCloseUnauthorised, kInvalidToken);
  // The project comes from the verified token, not from the request, so the client cannot name
  // another container. Project "shop" leads to "cv-shop".
  std::string container = "cv-" + verified->project;
  if (scope == "terminal") co_await run_terminal(*ws, engine, std::move(container));
  else if (scope == "logs") co_await run_logs(*ws, engine, std::move(container));
  else co_await run_stats(*ws, engine, std::move(container));
}

}  // namespace

std::string setup_failure_reason(std::string_view message) {
  constexpr size_t kCharacters = 100;
  constexpr size_t kCloseReasonBytes = 123;
  // Decoding first replaces invalid bytes, so the lengths read from lead bytes below can be relied
  // on.
  std::string text = utf8_lossy(message);
  size_t pos = 0, chars = 0;
  while (pos < text.size() && chars < kCharacters) {
    size_t len = std::max<size_t>(1, sequence_length(static_cast<unsigned char>(text[pos])));
    // Stops before a character that would cross the byte limit. With three-byte characters, 41
    // fill exactly 123 bytes and the next would end at 126, so the text stops well short of 100
    // characters.
    if (pos + len > kCloseReasonBytes) break;
    pos += len;
    ++chars;
  }
  return text.substr(0, pos);
}

std::string take_utf8(std::string& carry, std::string_view bytes) {
  carry.append(bytes);
  // Keep back a last character whose continuation bytes have not arrived yet.
  size_t keep = 0;
  // Looks back for the last lead byte, at most four bytes away. If the text ends in E2 82, the
  // lead is 2 back but needs 3, so both bytes are kept; once AC arrives, the lead is 3 back,
  // nothing is kept and the character is released.
  for (size_t back = 1; back <= 4 && back <= carry.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(carry[carry.size() - back]);
    size_t len = sequence_length(c);
    if (len == 0) continue;  // a continuation byte: look further back
    if (len > back) keep = back;
    break;
  }
  std::string complete = carry.substr(0, carry.size() - keep);
  carry.erase(0, carry.size() - keep);
  return utf8_lossy(complete);
}

std::vector<AgentRoute> stream_routes(engine::EngineClient& engine) {
  std::vector<AgentRoute> routes;
  for (const char* scope : {"terminal", "logs", "stats"}) {
    std::string name = scope;
    AgentHandler handler = [&engine, name](AgentRequest& req) -> Task<HandlerResult> {
      if (!websocket::is_upgrade(req.request)) co_return Error("WebSocket upgrade required", 426);
      auto ws = std::make_shared<WebSocket>(std::move(*req.stream));
      // The connection already runs on its own strand, which is also the executor of
      // the socket's time-outs: both directions of the socket and of its source stay
      // on it, so the socket's read and write sides never run on two workers at once.
      Task<void> session = serve_stream(ws, req.request, name, req.config.token, engine);
      co_await std::move(session);
      co_return std::optional<http::Response>();
    };
    routes.push_back({bhttp::verb::get, "/ws/" + name, std::move(handler), /*open=*/true});
  }
  return routes;
}

}  // namespace cv::agent
