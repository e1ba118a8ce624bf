// The start-up reconciliation task: run once per service start, without anybody
// waiting for it, to resume whatever an earlier run left half done. A failure in
// one phase never stops the service or the later phases; it is stored where the
// phase keeps its status.
#pragma once

#include "app_state.h"
#include "common/runtime.h"

namespace cv {

// Runs the five phases in order and ends: proxy listen sessions, the workload
// runtime (trying the running engine first when `start_engine` is set), interrupted
// deployments and unfinished backups, the port transport, and the stored
// publications.
Task<void> run_startup_reconciliation(AppState state, bool start_engine);

}  // namespace cv
