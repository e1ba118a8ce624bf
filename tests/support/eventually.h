// Polling for a condition that another process or thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace cv::test {

// Checks `done` every `step` until it holds (true) or `limit` has passed (false).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace cv::test
