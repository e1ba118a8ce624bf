// Runs one coroutine of the service to its end from a test's thread.
#pragma once

#include <optional>
#include <utility>

#include "common/detached.h"
#include "common/runtime.h"

namespace cv::test {

// Awaits `task` on a strand of its own over `rt`'s workers, as the service runs its
// tasks, and returns its result (which need not be default-constructible, unlike
// asio::use_future's).
template <class T>
T await_task(Runtime& rt, Task<T> task) {
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
  auto fut = asio::co_spawn(new_strand(rt.executor()), wrapped(std::move(task)), asio::use_future);
  return std::move(*fut.get());
}

inline void await_task(Runtime& rt, Task<void> task) {
  asio::co_spawn(new_strand(rt.executor()), std::move(task), asio::use_future).get();
}

}  // namespace cv::test
