// A streamed reply of the container engine that the reader pulls piece by piece
// (followed logs, the statistics stream, archives read only as far as needed), and
// the execution calls of an interactive terminal.
#pragma once

#include <memory>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/result.h"
#include "common/runtime.h"
#include "engine/engine_client.h"

namespace cv::agent::engine {

// One request on its own connection whose reply body is read as it arrives. Not
// thread-safe: use it from one strand. `close` may be called while `next` waits; the
// wait then ends with an error.
class EngineBodyStream {
 public:
  // Sends the request and reads the reply header. A status outside 2xx fails with
  // the engine's error (engine_error: its message, code() = the status).
  static Task<Result<std::unique_ptr<EngineBodyStream>>> open(std::string socket_path, Verb method,
                                                              std::string target);

  // The next piece of the body; an empty string once the body has ended.
  Task<Result<std::string>> next();
  void close();

  explicit EngineBodyStream(LocalSocket socket);

 private:
  LocalSocket socket_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::response_parser<boost::beast::http::buffer_body> parser_;
};

// Joins the engine's multiplexed stream (8-byte frame headers) into one feed of
// output, standard output and error in the order the engine sent them. Partial
// frames wait for the rest.
class StreamJoiner {
 public:
  // The payload bytes completed by `bytes`.
  std::string feed(std::string_view bytes);

 private:
  std::string pending_;
};

// Creates an execution of `argv` in `container` with standard input, output and
// error attached, a TTY and the environment `env` ("NAME=value"); the execution's id.
Task<Result<std::string>> create_tty_exec(EngineClient& engine, std::string container,
                                        std::vector<std::string> argv, std::vector<std::string> env);
// Starts it attached; the stream carries the TTY's raw bytes both ways.
Task<Result<std::unique_ptr<EngineStream>>> start_tty_exec(EngineClient& engine, std::string execId);
// Sets the execution's TTY size.
Task<Status> resize_exec(EngineClient& engine, std::string execId, int64_t cols, int64_t rows);

}  // namespace cv::agent::engine
