// A pass-through to a container engine's API socket on a socket of its own, which
// answers chosen requests itself with a failure instead of forwarding them: the
// engine as seen by an agent whose requests of one kind fail (or never arrive, as
// when the agent is killed before it sends them). One request per connection, as
// the agent's engine client makes them; upgraded and streamed exchanges are not
// carried.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/http/verb.hpp>

namespace cv::test {

class EngineInterposer {
 public:
  // True for a request (method and target as sent) to be refused.
  using Refuse = std::function<bool(boost::beast::http::verb, const std::string& target)>;

  // Listens on `path` at once; refused requests get a 500 whose engine message is
  // "injected failure".
  EngineInterposer(std::string engine_socket, std::string path, Refuse refuse);
  ~EngineInterposer();
  EngineInterposer(const EngineInterposer&) = delete;
  EngineInterposer& operator=(const EngineInterposer&) = delete;

  const std::string& path() const { return path_; }

 private:
  void serve();

  std::string engine_, path_;
  Refuse refuse_;
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace cv::test
