// Starting connections and long-lived tasks on the worker pool.
//
// The rule: nothing is spawned onto the bare worker pool. Every accepted connection
// and every detached task runs on a strand of its own, as in Beast's servers, so that
// a stream's time-out handler and the coroutine it wakes, or the branches of an
// awaitable `||`/`&&`/parallel group and their cancellation, never run on the two
// workers at once. A task that spawns helpers of its own may share its strand with
// them (they then take turns) or give each a new strand from `new_strand`.
//
// A detached task never ends silently: whatever escapes it (an exception, including
// bad_alloc) is handed to its `on_end` as the task's failure, so the status it shows
// and the completion signal its waiters await are always set.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio.hpp>

#include "common/runtime.h"

namespace cv {

using Strand = asio::strand<asio::any_io_executor>;

// The executor underneath any strands `ex` is wrapped in: the worker pool itself.
asio::any_io_executor pool_executor(const asio::any_io_executor& ex);

// A new strand on the pool under `ex` (never a strand of a strand, so tasks that
// a strand's coroutine starts do not take turns with it).
Strand new_strand(const asio::any_io_executor& ex);

// The text of an escaped exception, for a task's failure status.
std::string describe_exception(std::exception_ptr error);

// Called once when a detached task ends: with nullptr when it returned, with what
// escaped it otherwise.
using TaskEnd = std::function<void(std::exception_ptr)>;

// Runs `task` detached on `strand` (one the caller made with `new_strand`, for
// example to create a connection's socket on it first). `on_end` runs on the strand
// when the task ends; without one, an escaped exception is written to standard error.
void spawn_on(Strand strand, Task<void> task, TaskEnd on_end = {});

// Runs `task` detached on a new strand under `ex`.
inline void spawn_detached(const asio::any_io_executor& ex, Task<void> task, TaskEnd on_end = {}) {
  spawn_on(new_strand(ex), std::move(task), std::move(on_end));
}

}  // namespace cv
