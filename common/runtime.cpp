/*
 * Starts and stops the worker threads and the two pools, and marks each worker through a
 * thread-local flag that the blocking check reads.
 */
#include "common/runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace cv {
namespace {
std::atomic<Runtime*> g_current{nullptr};
thread_local bool t_worker = false;
}  // namespace

bool on_worker_thread() { return t_worker; }

void assert_off_worker(const char* what) {
  if (!kWorkerChecks || !t_worker) return;
  std::fprintf(stderr, "%s called on a worker thread\n", what);
  std::abort();
}

Runtime::Runtime(int workers, int blocking, int long_jobs)
    : work_(asio::make_work_guard(io_)),
      pool_(static_cast<size_t>(blocking)),
      long_pool_(static_cast<size_t>(long_jobs)) {
  Runtime* expected = nullptr;
  // Takes the slot only while it is empty; a second Runtime leaves the first in place, and the
  // destructor likewise clears only its own entry.
  g_current.compare_exchange_strong(expected, this);
  for (int i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      t_worker = true;
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  stop();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

// Must run outside the workers, as a thread cannot join itself. Clearing threads_ lets the
// destructor call this again after an explicit stop.
void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  pool_.stop();
  pool_.join();
  long_pool_.stop();
  long_pool_.join();
}

Runtime* Runtime::current() { return g_current.load(); }

}  // namespace cv
