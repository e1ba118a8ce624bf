// The start-up reconciliation task: run once per service start, without anybody
// waiting for it, to resume whatever an earlier run left half done. A failure in
// one phase never stops the service or the later phases; it is stored where the
// phase keeps its status.
#pragma once

#include <functional>

#include "app_state.h"
#include "common/runtime.h"

namespace cv {

// For tests only: awaited at the two points where a dashboard request can slip in
// between the task's own steps, so a test can make that request happen there.
struct StartupSeams {
  std::function<Task<void>()> before_install_lock;  // phase 2, after its first reading
  std::function<Task<void>()> before_publications;  // phase 5, before it takes change_lock
};
StartupSeams& startup_seams_for_tests();

// Runs the five phases in order and ends: proxy listen sessions, the workload
// runtime (trying the running engine first when `start_engine` is set), interrupted
// deployments and unfinished backups, the port transport, and the stored
// publications.
Task<void> run_startup_reconciliation(AppState state, bool start_engine);

}  // namespace cv
