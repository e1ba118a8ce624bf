// The store's one way in for the service: every access runs as a job on the short-job
// pool, on a connection of its own (busy time-out 4 s), so no worker thread ever waits
// on SQLite. A write transaction begins, runs and commits inside that one job and is
// therefore never held across a co_await.
//
// Pass the function as a lambda that captures by reference (the awaiting coroutine's
// locals outlive the job) or as a named local: GCC 12 destroys a lambda temporary
// that owns values twice when it is written inside a co_await expression.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "common/result.h"
#include "common/runtime.h"
#include "store/database.h"

namespace cv {

// How a write transaction begins: IMMEDIATE takes the write lock at once; DEFERRED
// takes it at the first write (reads before it may see a snapshot another writer
// then invalidates, which SQLite reports as busy).
enum class Begin { immediate, deferred };

// Runs fn(Db&) on a fresh connection on the short-job pool and hands its result
// (a Result<T> or Status) back to the awaiting coroutine. Failure to open the store
// is returned as that result's error.
template <class F>
auto with_db(std::string data_dir, F fn) -> Task<std::invoke_result_t<F&, Db&>> {
  using R = std::invoke_result_t<F&, Db&>;
  auto job = [&data_dir, &fn]() -> R {
    auto db = open_database(data_dir);
    if (!db.ok()) return std::move(db).error();
    return fn(*db);
  };
  co_return co_await run_blocking(std::move(job));
}

// Like with_db, inside one transaction that commits when fn succeeds and rolls back
// when it fails (or when the commit itself fails).
template <class F>
auto with_write(std::string data_dir, F fn, Begin begin = Begin::immediate)
    -> Task<std::invoke_result_t<F&, Db&>> {
  using R = std::invoke_result_t<F&, Db&>;
  auto job = [&data_dir, &fn, begin]() -> R {
    auto db = open_database(data_dir);
    if (!db.ok()) return std::move(db).error();
    auto tx = Transaction::begin(*db, begin == Begin::immediate);
    if (!tx.ok()) return std::move(tx).error();
    R result = fn(*db);
    if (!result.ok()) return result;
    if (Status committed = tx->commit(); !committed.ok()) return std::move(committed).error();
    return result;
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace cv
