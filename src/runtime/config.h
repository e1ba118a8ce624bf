// The workload runtime's configuration (`Config`): how the service starts, the
// project memory and disk budgets, and where the virtual machine's files live. It is
// stored as compact JSON in setting `config` and is also the body of the install
// request. After the first provisioning only `mode` may change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app_state.h"
#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "frame/route.h"

namespace cv {

struct Config {
  std::string mode;      // "desktop" (start at sign-in) or "server" (start at boot)
  uint32_t memory = 0;   // project memory budget, MiB
  uint32_t disk = 0;     // workload disk, GiB
  std::string location;  // storage base of the VM's files; "" selects the default
};

// Compact JSON with the keys in the order mode, memory, disk, location.
std::string config_json(const Config& config);

// Reads a `Config` from a JSON value: all four keys required, unknown keys ignored,
// `memory` and `disk` unsigned 32-bit integers. Failures are kJsonDataError.
Result<Config> config_from_json(const Json& value);

// Parses the stored text of setting `config` with the strict reader (a repeated key
// is an error).
Result<Config> parse_config(std::string_view text);

// True when `a` and `b` reserve the same VM: equal memory, disk and (byte for byte)
// location. The start mode is not compared.
bool same_reservation(const Config& a, const Config& b);

// The body type of POST /api/install ("struct Config").
extern const BodyType kConfigBody;

// Writes setting `step` = `text` as a store job. The runtime preparation reports
// every progress text through it; a failure ends that run.
Task<Status> set_runtime_step(const AppState& state, std::string_view text);

}  // namespace cv
