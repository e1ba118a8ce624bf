// A client of the container engine's HTTP API (Docker Engine API 1.41) over its
// Unix socket, one connection per call. Every call is a coroutine and never blocks
// a worker. A reply outside 2xx becomes an Error whose message is the engine's own
// ("message" of its JSON body) and whose code() is the HTTP status, so the agent's
// error reply passes it on; a socket failure is an Error with code 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "engine/engine_request.h"

namespace cv::agent::engine {

// A finished HTTP exchange with the engine.
struct EngineReply {
  unsigned status = 0;
  std::string body;
};

// One request as sent, for observers (tests check what the agent asks for).
struct EngineCall {
  std::string method;
  std::string target;  // without the API prefix
  std::string body;
};

// The Error of an engine reply with a non-2xx status: the engine's "message" (or the
// body, or "container engine error <status>" when empty), with code() = status.
Error engine_error(unsigned status, std::string_view body);

// Splits an image reference into the engine's "fromImage" and "tag" (the tag is
// "latest" when the reference names neither a tag nor a digest; a digest goes
// into the tag).
std::pair<std::string, std::string> split_image_reference(std::string_view ref);

// Output and status of a finished execution inside a container.
struct ExecResult {
  int64_t exitCode = -1;
  std::string out;
  std::string err;
};

// Splits the engine's multiplexed stream (8-byte frame headers: stream number,
// three zero bytes, big-endian length) into standard output and error. Partial
// frames are kept until the rest arrives.
class StreamDemuxer {
 public:
  void feed(std::string_view bytes);
  // Output gathered so far, taken out of the demuxer.
  std::string take_out();
  std::string take_err();

 private:
  std::string pending_, out_, err_;
};

// A connection the engine has handed over to a raw byte stream (attach, execution
// start, followed logs). Reads return bytes as the engine sends them (multiplexed
// unless the container or execution has a TTY).
class EngineStream {
 public:
  EngineStream(LocalSocket socket, std::string leftover);
  // Some bytes; an empty string at the end of the stream.
  Task<Result<std::string>> read();
  Task<Status> write(std::string bytes);
  // Signals the end of our input (half-close).
  void close_write();
  void close();

 private:
  LocalSocket socket_;
  std::string leftover_;
};

class EngineClient {
 public:
  explicit EngineClient(std::string socket_path);

  const std::string& socket_path() const { return socketPath_; }
  // Called with every request before it is sent (tests only; not thread-safe to
  // change while calls run).
  void set_observer(std::function<void(const EngineCall&)> observer) {
    observer_ = std::move(observer);
  }

  // One exchange; any status is returned as it came. `target` has no API prefix.
  Task<Result<EngineReply>> call(Verb method, std::string target, std::string body = {},
                                 std::string contentType = "application/json");
  // An exchange whose 2xx body is JSON (null when empty); other statuses fail.
  Task<Result<Json>> call_json(Verb method, std::string target,
                              std::optional<Json> body = std::nullopt);
  // Opens a hijacked stream (the request asks for an upgrade to "tcp").
  Task<Result<std::unique_ptr<EngineStream>>> open_stream(Verb method, std::string target,
                                                         std::string body = {});
  // A streamed reply body (for example followed logs, statistics) without upgrade:
  // the header must be 2xx; then `on_chunk` gets the body as it arrives, until the
  // engine ends it or `on_chunk` returns false.
  Task<Status> stream_body(Verb method, std::string target,
                          std::function<bool(std::string_view)> on_chunk);

  // Containers. Names may also be ids. Inspections give nullopt for a 404.
  Task<Result<std::optional<Json>>> inspect_container(std::string name);
  Task<Result<std::string>> create_container(std::string name, Json config);  // the id
  Task<Status> start_container(std::string name);  // 304 (already running) is success
  Task<Status> stop_container(std::string name, int graceSeconds);  // 304 is success
  Task<Status> remove_container(std::string name, bool force, bool volumes);  // 404 fails
  Task<Result<int64_t>> wait_container(std::string name);  // the exit code
  // Containers matching the engine filters (for example {"label": ["a=b"]}).
  Task<Result<Json>> list_containers(Json filters, bool all = true);
  // The non-followed log of a container without TTY, demultiplexed.
  Task<Result<ExecResult>> container_logs(std::string name);
  // A tar archive of `path` inside the container; and extraction of a tar into
  // the directory `path`.
  Task<Result<std::string>> get_archive(std::string name, std::string path);
  Task<Status> put_archive(std::string name, std::string path, std::string tar);

  // Images.
  Task<Result<std::optional<Json>>> inspect_image(std::string ref);
  // Pulls the image, following the engine's progress stream to its end; an error
  // reported inside the stream fails the pull.
  Task<Status> pull_image(std::string ref);

  // Volumes.
  Task<Result<std::optional<Json>>> inspect_volume(std::string name);
  Task<Result<Json>> create_volume(Json spec);
  Task<Status> remove_volume(std::string name, bool force = false);  // 404 fails
  Task<Result<Json>> list_volumes(Json filters);

  // Networks.
  Task<Result<std::optional<Json>>> inspect_network(std::string name);
  Task<Result<std::string>> create_network(Json spec);  // the id
  Task<Status> remove_network(std::string name);        // 404 fails
  Task<Status> disconnect_network(std::string network, std::string container, bool force);

  // Runs `argv` inside the running container, feeding `input` to its standard
  // input, and waits for it to end.
  Task<Result<ExecResult>> exec(std::string container, std::vector<std::string> argv,
                                std::string input = {});

 private:
  void observe(Verb method, const std::string& target, const std::string& body) const;

  std::string socketPath_;
  std::function<void(const EngineCall&)> observer_;
};

}  // namespace cv::agent::engine
