// Helper containers: the short-lived busybox (or agent-image) containers through
// which the agent works on project volumes, sets up quotas and probes readiness,
// so that it never mounts project data itself.
//
// Every helper is made from one configuration with hardened defaults: the label
// `corvantis.volume-helper` = "1" (recovery at agent start removes every container
// carrying it, so a helper left by a killed agent never keeps a volume in use), a
// read-only root file system, a memory and a process limit, no network, no
// privilege escalation and a small in-memory /tmp for scratch space. Volume mounts
// and binds stay writable unless marked read-only.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"

namespace cv::agent {

namespace engine {
class EngineClient;
}

// The image of the readiness probe and the volume and file helpers.
inline constexpr char kBusyboxImage[] = "busybox:stable";
// The mark of every helper container (value "1").
inline constexpr char kLabelVolumeHelper[] = "corvantis.volume-helper";

inline constexpr int64_t kHelperMemoryBytes = int64_t{128} << 20;
inline constexpr int64_t kHelperPids = 32;

struct HelperMount {
  std::string volume;  // an engine volume name
  std::string target;  // where it appears inside the helper
  bool read_only = false;
};

// What one helper needs; everything else is the hardened default.
struct HelperSpec {
  std::string image = kBusyboxImage;
  std::vector<std::string> entrypoint;  // empty: the image's own
  std::vector<std::string> cmd;
  std::vector<HelperMount> mounts;
  std::vector<std::string> binds;  // "host path:container path"
  // The one network the helper joins; empty: none at all.
  std::string network;
  int64_t memory_bytes = kHelperMemoryBytes;
  int64_t pids = kHelperPids;
  // A terminal, so that the log of a finished helper is its plain output.
  bool tty = false;
  std::vector<std::string> cap_drop;
  std::vector<std::string> cap_add;
};

// The engine's container configuration (POST /containers/create) of a helper.
Json helper_config(const HelperSpec& spec);

// Creates a helper (not started) and returns its id.
Task<Result<std::string>> create_helper(engine::EngineClient& engine, const HelperSpec& spec);
// Creates and starts a long-running helper; one that fails to start is removed.
Task<Result<std::string>> start_helper(engine::EngineClient& engine, const HelperSpec& spec);
// Removes a helper by force with its anonymous volumes; an absent one is fine.
Task<Status> remove_helper(engine::EngineClient& engine, const std::string& helper);

// The end of a one-shot helper.
struct HelperRun {
  int64_t exit_code = -1;
  std::string output;            // its log: as written with a terminal, else stderr then stdout
  Status removed = ok_status();  // the removal's outcome, for the caller to judge
};

// Creates, starts and waits for a one-shot helper, reads its log when `collect`,
// and removes it in every case. Fails only when the helper could not be run.
Task<Result<HelperRun>> run_helper(engine::EngineClient& engine, const HelperSpec& spec,
                                   bool collect = true);

// An image that helpers use, pulled once per agent process when missing; a failed
// pull is tried again on the next use.
class HelperImage {
 public:
  explicit HelperImage(std::string ref = kBusyboxImage) : ref_(std::move(ref)) {}
  Task<Status> ensure(engine::EngineClient& engine);

 private:
  std::string ref_;
  std::atomic<bool> ready_{false};
};

}  // namespace cv::agent
