/*
 * Launches the agent executable with an environment written for the test, sends its output to a
 * log file and hands the object out once the health endpoint answers.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/crypto.h"
#include "support/service_fixture.h"

namespace cv::test {

std::unique_ptr<AgentProcess> AgentProcess::start(const EngineFixture& fx, const std::string& token,
                                                  const std::string& state_dir) {
  auto agent = std::unique_ptr<AgentProcess>(new AgentProcess);
  agent->log_ = state_dir + "/agent.log";
  int fd = ::open(agent->log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  SpawnOptions o;
  o.argv = {CORVANTIS_BINARY_DIR "/agent/corvantis-agent"};
  // Nothing is taken over from the test's own environment. The random suffix gives each agent a
  // workload network name of its own on the engine.
  o.env = std::vector<std::string>{
      "AGENT_TOKEN=" + token, "AGENT_PORT=18742", "CORVANTIS_EDITION=local",
      "DOCKER_SOCKET=" + fx.socket_path(), "AGENT_STATE_DIR=" + state_dir + "/agent-state",
      "PUBLIC_BIND_IP=127.0.0.1", "WORKLOAD_NETWORK=cv-t-" + random_hex_token().substr(0, 8),
      "WORKLOAD_STORAGE_ROOT=" + state_dir + "/storage", "BACKUPS_DIR=" + state_dir + "/backups",
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // Both streams share one descriptor, so their output lands in one file in the order it was
  // written.
  o.out = StdioSpec::file(fd);
  o.err = StdioSpec::file(fd);
  auto child = spawn(o);
  ::close(fd);
  if (!child) {
    ADD_FAILURE() << child.error().joined();
    return nullptr;
  }
  agent->child_ = std::move(*child);
  // 200 tries with 50 ms between them wait about 10 s, plus the time of the requests.
  for (int i = 0; i < 200; ++i) {
    if (http_request(18742, "GET", "/health").status == 200) return agent;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The log is read before the return, which destroys the agent and so stops the process.
  ADD_FAILURE() << "the agent did not answer: " << agent->log();
  return nullptr;
}

AgentProcess::~AgentProcess() {
  child_.kill(15);
  (void)child_.wait_blocking();
}

std::string AgentProcess::log() const { return read_file(log_); }

}  // namespace cv::test
