// The real workload agent executable on 127.0.0.1:18742 (inside the test's private
// network namespace) with a given credential, driving an EngineFixture's engine.
// start() waits until /health answers; the destructor stops the agent.
#pragma once

#include <memory>
#include <string>

#include "common/spawn.h"
#include "support/engine_fixture.h"

namespace cv::test {

class AgentProcess {
 public:
  // nullptr (with a test failure recorded) when the agent does not come up.
  // `state_dir` holds the agent's state, storage root and log.
  static std::unique_ptr<AgentProcess> start(const EngineFixture& fx, const std::string& token,
                                             const std::string& state_dir);
  ~AgentProcess();
  std::string log() const;

 private:
  AgentProcess() = default;
  Child child_;
  std::string log_;
};

}  // namespace cv::test
