/*
 * Speaks HTTP to the container engine over its local socket and turns the replies into Results.
 * Ordinary requests go through call, which opens a connection, sends one request and reads the
 * whole reply; thin helpers on top decide which statuses count as success. Two other paths keep
 * the connection open: open_stream hands it over for traffic both ways, and stream_body pulls a
 * long reply in pieces. A refusal by the engine carries its HTTP status as the error code, which
 * lets callers tell 404 or 409 from the rest.
 */
#include "engine/engine_client.h"

#include <limits>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "engine/body_stream.h"

namespace cv::agent::engine {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::use_awaitable;

bool is2xx(unsigned status) { return status >= 200 && status < 300; }

Result<Json> parse_reply_json(const EngineReply& reply) {
  // An empty reply becomes a JSON null rather than an error, so callers that need a member must
  // check the type first, as member_string does.
  if (reply.body.empty()) return Json();
  auto parsed = parse_json_strict(reply.body);
  if (!parsed.ok()) return std::move(parsed).error().context("container engine sent malformed JSON");
  return std::move(parsed).value();
}

bhttp::request<bhttp::string_body> make_request(Verb method, const std::string& target,
                                               std::string body, const std::string& contentType) {
  auto req = engine_request<bhttp::string_body>(method, target);
  if (!body.empty()) req.set(bhttp::field::content_type, contentType);
  req.body() = std::move(body);
  // Derives the content length from the body, so it has to come after the body is set.
  req.prepare_payload();
  return req;
}

}  // namespace

// Picks the text in three steps: the "message" member of a JSON reply, else the raw body without
// its trailing line ends, else a general text with the status. A body that is not JSON is
// therefore still shown.
Error engine_error(unsigned status, std::string_view body) {
  std::string message;
  auto parsed = parse_json_strict(body);
  if (parsed.ok() && parsed->is_object()) {
    auto it = parsed->find("message");
    if (it != parsed->end() && it->is_string()) message = it->get<std::string>();
  }
  if (message.empty()) {
    message = std::string(body);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  }
  if (message.empty()) message = "container engine error " + std::to_string(status);
  return Error(std::move(message), static_cast<int>(status));
}

std::pair<std::string, std::string> split_image_reference(std::string_view ref) {
  auto at = ref.find('@');
  // A digest takes precedence over a tag: "app@sha256:ab" gives "app" and "sha256:ab". This must
  // come first, since the digest itself contains a colon.
  if (at != std::string_view::npos) {
    return {std::string(ref.substr(0, at)), std::string(ref.substr(at + 1))};
  }
  auto slash = ref.rfind('/');
  auto colon = ref.rfind(':');
  // A colon before the last slash belongs to a registry port. In "localhost:5000/app" the colon is
  // at 9 and the slash at 14, so the whole text is the image and the tag is "latest";
  // "localhost:5000/app:2" splits at its last colon.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
  }
  return {std::string(ref), "latest"};
}

// ---- StreamDemuxer ----

void StreamDemuxer::feed(std::string_view bytes) {
  // Chunks can end anywhere, even inside a header, so whatever does not yet form a whole frame
  // waits here.
  pending_.append(bytes);
  size_t pos = 0;
  while (pending_.size() - pos >= 8) {
    const auto* h = reinterpret_cast<const unsigned char*>(pending_.data() + pos);
    uint32_t len = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
    // The frame is incomplete: with a length of 100 and 60 payload bytes present, nothing is taken
    // until the rest has come.
    if (pending_.size() - pos - 8 < len) break;
    // This view points into the pending text, so the payload must be copied out before the erase
    // below. Stream type 2 goes to the error text, any other type to the output.
    std::string_view payload(pending_.data() + pos + 8, len);
    (h[0] == 2 ? err_ : out_).append(payload);
    pos += 8 + len;
  }
  pending_.erase(0, pos);
}

// Taking empties the store, so a second call returns only what was fed in between.
std::string StreamDemuxer::take_out() { return std::exchange(out_, {}); }
std::string StreamDemuxer::take_err() { return std::exchange(err_, {}); }

// ---- EngineStream ----

EngineStream::EngineStream(LocalSocket socket, std::string leftover)
    : socket_(std::move(socket)), leftover_(std::move(leftover)) {}

Task<Result<std::string>> EngineStream::read() {
  // Bytes that arrived together with the reply header come first; reading the socket before them
  // would break the order.
  if (!leftover_.empty()) co_return std::exchange(leftover_, {});
  std::string buf(16384, '\0');
  error_code ec;
  size_t n = co_await socket_.async_read_some(asio::buffer(buf), asio::redirect_error(kAwait, ec));
  // A closed or reset connection is reported as the end, an empty string, rather than as an error.
  if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return std::string();
  if (ec) co_return engine_io_error("stream read", ec);
  buf.resize(n);
  co_return buf;
}

Task<Status> EngineStream::write(std::string bytes) {
  error_code ec;
  // The coroutine owns the bytes as its parameter, so the buffer stays valid until the write is
  // finished.
  co_await asio::async_write(socket_, asio::buffer(bytes), asio::redirect_error(kAwait, ec));
  if (ec) co_return engine_io_error("stream write", ec);
  co_return ok_status();
}

void EngineStream::close_write() {
  error_code ec;
  // Ends only the sending side: the process sees the end of its input while its output can still
  // be read. An error is ignored, since the other side may have closed already.
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
}

void EngineStream::close() {
  error_code ec;
  socket_.close(ec);
}

// ---- EngineClient ----

EngineClient::EngineClient(std::string socket_path) : socketPath_(std::move(socket_path)) {}

void EngineClient::observe(Verb method, const std::string& target, const std::string& body) const {
  // Runs before the connection is made, so the observer also sees calls that then fail. It must
  // come before the body is moved into the request.
  if (observer_) observer_(EngineCall{std::string(bhttp::to_string(method)), target, body});
}

Task<Result<EngineReply>> EngineClient::call(Verb method, std::string target, std::string body,
                                             std::string contentType) {
  observe(method, target, body);
  // Each call has its own connection, so calls that run at the same time do not wait on one
  // another's replies.
  auto sock = co_await connect_engine(socketPath_);
  if (!sock.ok()) co_return std::move(sock).error();
  auto req = make_request(method, target, std::move(body), contentType);
  error_code ec;
  co_await bhttp::async_write(*sock, req, asio::redirect_error(kAwait, ec));
  if (ec) co_return engine_io_error("request", ec);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Archives and logs come through here as one body, which can exceed Beast's default limit.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  co_await bhttp::async_read(*sock, buffer, parser, asio::redirect_error(kAwait, ec));
  if (ec) co_return engine_io_error("reply", ec);
  auto res = parser.release();
  error_code ignored;
  sock->close(ignored);
  // A status outside 2xx is still a successful Result here; judging it is up to the caller.
  co_return EngineReply{res.result_int(), std::move(res.body())};
}

Task<Result<Json>> EngineClient::call_json(Verb method, std::string target,
                                          std::optional<Json> body) {
  // Built before the co_await: GCC 12 destroys a conditional's temporary inside a
  // co_await expression twice.
  std::string text;
  if (body) text = to_compact(*body);
  auto reply = co_await call(method, std::move(target), std::move(text));
  if (!reply.ok()) co_return std::move(reply).error();
  // The status is checked before parsing, so an engine error keeps its own message and code.
  if (!is2xx(reply->status)) co_return engine_error(reply->status, reply->body);
  co_return parse_reply_json(*reply);
}

Task<Result<std::unique_ptr<EngineStream>>> EngineClient::open_stream(Verb method,
                                                                     std::string target,
                                                                     std::string body) {
  observe(method, target, body);
  auto sock = co_await connect_engine(socketPath_);
  if (!sock.ok()) co_return std::move(sock).error();
  auto req = make_request(method, target, std::move(body), "application/json");
  // Asks the engine to give up HTTP on this connection after the header and pass raw bytes both
  // ways.
  req.set(bhttp::field::connection, "Upgrade");
  req.set(bhttp::field::upgrade, "tcp");
  error_code ec;
  co_await bhttp::async_write(*sock, req, asio::redirect_error(kAwait, ec));
  if (ec) co_return engine_io_error("request", ec);
  boost::beast::flat_buffer buffer;
  // Only the header is parsed; what follows is left in the buffer, either as an error text or as
  // the first stream bytes.
  bhttp::response_parser<bhttp::empty_body> parser;
  co_await bhttp::async_read_header(*sock, buffer, parser, asio::redirect_error(kAwait, ec));
  if (ec) co_return engine_io_error("reply", ec);
  unsigned status = parser.get().result_int();
  // Docker answers 101 when it takes up the upgrade and 200 when it streams without it, so both
  // count as open.
  if (status != 101 && !is2xx(status)) {
    // The error body follows the header; read what the engine sends of it.
    std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto length = parser.content_length();
    // Reads on only if the engine announced a length. Without one, the bytes already buffered have
    // to do, as waiting for more might not end.
    while (length && rest.size() < *length) {
      char chunk[4096];
      size_t n = co_await sock->async_read_some(asio::buffer(chunk), asio::redirect_error(kAwait, ec));
      if (ec) break;
      rest.append(chunk, n);
    }
    co_return engine_error(status, rest);
  }
  // The engine may send output right behind the header. These bytes are handed on, or the first
  // frame would lose its start.
  std::string leftover(static_cast<const char*>(buffer.data().data()), buffer.size());
  co_return std::make_unique<EngineStream>(std::move(sock).value(), std::move(leftover));
}

Task<Status> EngineClient::stream_body(Verb method, std::string target,
                                      std::function<bool(std::string_view)> on_chunk) {
  observe(method, target, {});
  auto opened = co_await EngineBodyStream::open(socketPath_, method, std::move(target));
  if (!opened.ok()) co_return std::move(opened).error();
  auto& stream = **opened;
  for (;;) {
    auto piece = co_await stream.next();
    if (!piece.ok()) co_return std::move(piece).error();
    // The callback returns false to stop early, and an empty piece marks the end of the body; both
    // leave the loop as success.
    if (piece->empty() || !on_chunk(*piece)) break;
  }
  stream.close();
  co_return ok_status();
}

// ---- containers ----

namespace {
Task<Result<std::optional<Json>>> inspect_or_missing(EngineClient& c, std::string target) {
  auto reply = co_await c.call(Verb::get, std::move(target));
  if (!reply.ok()) co_return std::move(reply).error();
  // Absence is an answer, not a failure: it comes back as an empty optional. Callers test the
  // Result first and has_value second.
  if (reply->status == 404) co_return std::optional<Json>();
  if (!is2xx(reply->status)) co_return engine_error(reply->status, reply->body);
  auto json = parse_reply_json(*reply);
  if (!json.ok()) co_return std::move(json).error();
  co_return std::optional<Json>(std::move(json).value());
}

Task<Status> expect_status(EngineClient& c, Verb method, std::string target, std::string body,
                          unsigned alsoOk) {
  auto reply = co_await c.call(method, std::move(target), std::move(body));
  if (!reply.ok()) co_return std::move(reply).error();
  if (is2xx(reply->status)) co_return ok_status();
  // Lets one further status count as success, with 0 meaning none. Start and stop pass 304, the
  // engine's answer when the container is already in the wanted state.
  if (alsoOk != 0 && reply->status == alsoOk) co_return ok_status();
  co_return engine_error(reply->status, reply->body);
}

Result<std::string> member_string(const Json& json, const char* key) {
  // The type is tested first because an empty reply arrives here as a JSON null, which has no
  // members.
  if (!json.is_object()) return Error(std::string("container engine reply lacks ") + key);
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) {
    return Error(std::string("container engine reply lacks ") + key);
  }
  return it->get<std::string>();
}
}  // namespace

Task<Result<std::optional<Json>>> EngineClient::inspect_container(std::string name) {
  co_return co_await inspect_or_missing(*this, "/containers/" + query_escape(name) + "/json");
}

Task<Result<std::string>> EngineClient::create_container(std::string name, Json config) {
  std::string target = "/containers/create";
  // Without a name the engine chooses one, and the returned id is then the way to address the
  // container.
  if (!name.empty()) target += "?name=" + query_escape(name);
  auto reply = co_await call_json(Verb::post, std::move(target), std::move(config));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return member_string(*reply, "Id");
}

Task<Status> EngineClient::start_container(std::string name) {
  co_return co_await expect_status(*this, Verb::post, "/containers/" + query_escape(name) + "/start",
                                  std::string(), 304);
}

Task<Status> EngineClient::stop_container(std::string name, int graceSeconds) {
  co_return co_await expect_status(
      *this, Verb::post,
      "/containers/" + query_escape(name) + "/stop?t=" + std::to_string(graceSeconds), std::string(), 304);
}

// A container that does not exist gives an error with code 404 here, so callers for whom that is
// fine must test the code themselves.
Task<Status> EngineClient::remove_container(std::string name, bool force, bool volumes) {
  co_return co_await expect_status(*this, Verb::delete_,
                                  "/containers/" + query_escape(name) +
                                      "?force=" + (force ? "true" : "false") +
                                      "&v=" + (volumes ? "true" : "false"),
                                  std::string(), 0);
}

Task<Result<int64_t>> EngineClient::wait_container(std::string name) {
  // The engine holds its reply until the container stops, and no time limit is set here, so this
  // waits as long as the container runs.
  auto reply = co_await call_json(Verb::post, "/containers/" + query_escape(name) + "/wait");
  if (!reply.ok()) co_return std::move(reply).error();
  if (!reply->is_object() || !reply->contains("StatusCode") ||
      !(*reply)["StatusCode"].is_number_integer()) {
    co_return Error("container engine reply lacks StatusCode");
  }
  co_return (*reply)["StatusCode"].get<int64_t>();
}

Task<Result<Json>> EngineClient::list_containers(Json filters, bool all) {
  // The engine expects the filters as JSON text inside the query, for example
  // {"status":["running"]}, so quotes and braces have to be escaped.
  std::string target = std::string("/containers/json?all=") + (all ? "true" : "false") +
                       "&filters=" + query_escape(to_compact(filters));
  co_return co_await call_json(Verb::get, std::move(target));
}

Task<Result<ExecResult>> EngineClient::container_logs(std::string name) {
  auto reply = co_await call(Verb::get,
                             "/containers/" + query_escape(name) + "/logs?stdout=true&stderr=true");
  if (!reply.ok()) co_return std::move(reply).error();
  if (!is2xx(reply->status)) co_return engine_error(reply->status, reply->body);
  StreamDemuxer demux;
  // Logs arrive framed like exec output when the container has no TTY, so the same splitter
  // separates the two outputs.
  demux.feed(reply->body);
  // The 0 only fills the field; a log request says nothing about how the container exited.
  co_return ExecResult{0, demux.take_out(), demux.take_err()};
}

Task<Result<std::string>> EngineClient::get_archive(std::string name, std::string path) {
  auto reply = co_await call(Verb::get, archive_target(name, path));
  if (!reply.ok()) co_return std::move(reply).error();
  if (!is2xx(reply->status)) co_return engine_error(reply->status, reply->body);
  // The whole tar is held in memory; EngineBodyStream is there for reading just part of one.
  co_return std::move(reply->body);
}

Task<Status> EngineClient::put_archive(std::string name, std::string path, std::string tar) {
  auto reply = co_await call(Verb::put, archive_target(name, path), std::move(tar), "application/x-tar");
  if (!reply.ok()) co_return std::move(reply).error();
  if (!is2xx(reply->status)) co_return engine_error(reply->status, reply->body);
  co_return ok_status();
}

// ---- images ----

Task<Result<std::optional<Json>>> EngineClient::inspect_image(std::string ref) {
  co_return co_await inspect_or_missing(*this, "/images/" + query_escape(ref) + "/json");
}

// The engine answers with 200 before the pull is done and reports a later failure as a JSON line
// in the body. The status alone therefore proves nothing, and the lines have to be read to the
// end.
Task<Status> EngineClient::pull_image(std::string ref) {
  auto [image, tag] = split_image_reference(ref);
  std::string failure;
  std::string partial;
  auto status = co_await stream_body(
      Verb::post, "/images/create?fromImage=" + query_escape(image) + "&tag=" + query_escape(tag),
      [&](std::string_view chunk) {
        partial.append(chunk);
        size_t nl;
        // A chunk can hold several lines or end inside one, so complete lines are taken off the
        // front and the remainder waits for the next chunk.
        while ((nl = partial.find('\n')) != std::string::npos) {
          std::string line = partial.substr(0, nl);
          partial.erase(0, nl + 1);
          auto json = parse_json_strict(line);
          // Lines that are not JSON objects or carry no error, such as progress reports, are
          // passed over. If several errors come, the last one is kept.
          if (json.ok() && json->is_object() && json->contains("error")) {
            const auto& e = (*json)["error"];
            failure = e.is_string() ? e.get<std::string>() : "image pull failed";
          }
        }
        // Reading goes on even after an error, since the pull is over only when the engine ends
        // the stream.
        return true;
      });
  if (!status.ok()) co_return std::move(status).error().context("Could not pull image " + ref);
  // Reached only when the transfer itself went well, so this is a failure the engine reported,
  // such as an unknown tag.
  if (!failure.empty()) co_return Error(failure).context("Could not pull image " + ref);
  co_return ok_status();
}

// ---- volumes ----

Task<Result<std::optional<Json>>> EngineClient::inspect_volume(std::string name) {
  co_return co_await inspect_or_missing(*this, "/volumes/" + query_escape(name));
}

Task<Result<Json>> EngineClient::create_volume(Json spec) {
  co_return co_await call_json(Verb::post, "/volumes/create", std::move(spec));
}

Task<Status> EngineClient::remove_volume(std::string name, bool force) {
  co_return co_await expect_status(
      *this, Verb::delete_, "/volumes/" + query_escape(name) + (force ? "?force=true" : ""), std::string(), 0);
}

Task<Result<Json>> EngineClient::list_volumes(Json filters) {
  co_return co_await call_json(Verb::get, "/volumes?filters=" + query_escape(to_compact(filters)));
}

// ---- networks ----

Task<Result<std::optional<Json>>> EngineClient::inspect_network(std::string name) {
  co_return co_await inspect_or_missing(*this, "/networks/" + query_escape(name));
}

Task<Result<std::string>> EngineClient::create_network(Json spec) {
  // A name that is already taken comes back as an error with code 409, which ensure_network relies
  // on.
  auto reply = co_await call_json(Verb::post, "/networks/create", std::move(spec));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return member_string(*reply, "Id");
}

Task<Status> EngineClient::remove_network(std::string name) {
  co_return co_await expect_status(*this, Verb::delete_, "/networks/" + query_escape(name), std::string(), 0);
}

Task<Status> EngineClient::disconnect_network(std::string network, std::string container,
                                             bool force) {
  Json body = Json::object();
  body["Container"] = container;
  body["Force"] = force;
  co_return co_await expect_status(*this, Verb::post,
                                  "/networks/" + query_escape(network) + "/disconnect",
                                  to_compact(body), 0);
}

// ---- exec ----

Task<Result<ExecResult>> EngineClient::exec(std::string container, std::vector<std::string> argv,
                                            std::string input) {
  // Runs a command in two calls: the first registers it and returns an id, the second starts it
  // attached. A third call at the end asks for the exit code, because the stream carries only
  // output.
  Json spec = Json::object();
  spec["AttachStdin"] = true;
  spec["AttachStdout"] = true;
  spec["AttachStderr"] = true;
  // Without a TTY the engine frames the output, which the demuxer needs to tell standard output
  // from error. The start request below must state the same mode.
  spec["Tty"] = false;
  spec["Cmd"] = argv;
  auto created = co_await call_json(Verb::post, "/containers/" + query_escape(container) + "/exec",
                                   std::move(spec));
  if (!created.ok()) co_return std::move(created).error();
  auto id = member_string(*created, "Id");
  if (!id.ok()) co_return std::move(id).error();

  Json start = Json::object();
  start["Detach"] = false;
  start["Tty"] = false;
  auto stream = co_await open_stream(Verb::post, "/exec/" + *id + "/start", to_compact(start));
  if (!stream.ok()) co_return std::move(stream).error();
  auto& s = **stream;
  if (!input.empty()) {
    auto wrote = co_await s.write(std::move(input));
    if (!wrote.ok()) co_return std::move(wrote).error();
  }
  // Needed even when there is no input: a command such as cat runs until its input ends, and the
  // read loop below would wait for it.
  s.close_write();
  StreamDemuxer demux;
  for (;;) {
    auto got = co_await s.read();
    if (!got.ok()) co_return std::move(got).error();
    // The stream ends when the command has closed its output, which normally means that it has
    // finished.
    if (got->empty()) break;
    demux.feed(*got);
  }
  s.close();

  ExecResult result;
  result.out = demux.take_out();
  result.err = demux.take_err();
  // The stream can end a moment before the engine records the exit.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Asks up to 101 times with pauses of 20 ms, so it gives up after about two seconds plus the
  // time of the calls.
  for (int attempt = 0;; ++attempt) {
    std::string target = "/exec/" + *id + "/json";
    auto inspected = co_await call_json(Verb::get, std::move(target));
    if (!inspected.ok()) co_return std::move(inspected).error();
    auto it = inspected->find("ExitCode");
    bool running = inspected->contains("Running") && (*inspected)["Running"].is_boolean() &&
                   (*inspected)["Running"].get<bool>();
    // Both conditions count: while the command runs, the engine reports a null exit code, which is
    // not an integer and must not be taken for success.
    if (!running && it != inspected->end() && it->is_number_integer()) {
      result.exitCode = it->get<int64_t>();
      co_return result;
    }
    if (attempt >= 100) co_return Error("the execution's exit status did not arrive");
    timer.expires_after(std::chrono::milliseconds(20));
    // Waits on the coroutine's own executor, so other work there goes on during the pause.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace cv::agent::engine
