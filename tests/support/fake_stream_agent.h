// A scripted workload agent for stream tests, on 127.0.0.1:18742 (use it inside a
// private network namespace). It answers the identity proof for `key` (or falsely,
// when told to), verifies every stream token with the shared verifier and serves:
//   /ws/terminal  binary "ready$ " at open; each {"t":"input","d":X} is echoed as
//                 binary X (an X of "exit\r" ends the shell: close 1000); each
//                 {"t":"resize",...} answers binary "resized COLSxROWS"
//   /ws/logs      text "log line 1\n" and "log line 2\n", then stays open
//   /ws/stats     a text sample {"seq":N,"pad":"..."} every stats_interval
// Every text message received on any stream is recorded. While told to stall, it
// reads a stream's upgrade request and never answers it (an agent that accepts the
// connection and hangs), holding the connection until the client drops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace cv::test {

struct FakeStreamAgentOptions {
  std::chrono::milliseconds stats_interval{50};
  size_t stats_pad = 0;   // bytes of padding in every sample
  bool foreign = false;   // answer the identity proof with a wrong value
};

class FakeStreamAgent {
 public:
  explicit FakeStreamAgent(std::string key, FakeStreamAgentOptions options = {});
  ~FakeStreamAgent();

  struct Opened {
    std::string scope;
    std::string project;
    std::string user;
  };
  // Streams whose token verified, in opening order.
  std::vector<Opened> opened() const;
  // Streams of `scope` open right now / refused for a bad token.
  int open_now(const std::string& scope) const;
  int refused() const;
  // Text messages received, per scope, in order.
  std::vector<std::string> received(const std::string& scope) const;
  // Makes every open terminal end as if its shell exited (close 1000).
  void end_terminals();
  // Stops every open statistics stream (close 1000), as an agent whose container
  // went away would.
  void end_stats();
  // Whether upgrade requests arriving from now on are left unanswered, and how many
  // such stalled connections the clients still hold open.
  void stall_upgrades(bool stall);
  int stalled_now() const;

 private:
  struct Conn;
  void run_accept();
  void serve(std::shared_ptr<Conn> conn);

  std::string key_;
  FakeStreamAgentOptions options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  std::vector<Opened> opened_;
  std::map<std::string, int> open_now_;
  std::map<std::string, std::vector<std::string>> received_;
  std::vector<std::weak_ptr<Conn>> conns_;
  int refused_ = 0;
  std::atomic<bool> stall_{false};
  std::atomic<int> stalled_{0};
  std::thread thread_;
};

}  // namespace cv::test
