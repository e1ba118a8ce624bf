// The asynchronous runtime: one io_context run by exactly two worker threads, and two
// pools beside it: the short-job pool for blocking work that ends on its own (store
// access, password hashing, file work) and a small long-job pool for work that waits
// on an outside peer or a person (downloads, administrator prompts, registration
// commands). `run_blocking` and `run_long` move a blocking call onto one of them and
// resume the awaiting coroutine on its own executor afterwards.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>

namespace cv {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // Starts `workers` threads on the io_context, a short-job pool of `blocking`
  // threads and a long-job pool of `long_jobs` threads.
  explicit Runtime(int workers = 2, int blocking = 8, int long_jobs = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return pool_; }
  asio::thread_pool& long_pool() { return long_pool_; }

  // Stops the workers and the pool and joins their threads.
  void stop();

  // The process-wide runtime used by run_blocking; set by the first Runtime made.
  static Runtime* current();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  asio::thread_pool long_pool_;
  std::vector<std::thread> threads_;
};

// Whether the calling thread is one of a Runtime's worker threads (a thread running
// the service's io_context), where nothing may block.
bool on_worker_thread();

// Whether blocking calls check that they are off the workers: in builds without
// NDEBUG and in builds made with CORVANTIS_WORKER_CHECKS (the project's own scripts).
#if defined(CORVANTIS_WORKER_CHECKS) || !defined(NDEBUG)
inline constexpr bool kWorkerChecks = true;
#else
inline constexpr bool kWorkerChecks = false;
#endif

// Aborts with "<what> called on a worker thread" when worker checks are on and the
// caller is a worker; does nothing otherwise.
void assert_off_worker(const char* what);

namespace detail {

// Runs `fn` on `pool` and hands its result back on the awaiting coroutine's executor.
template <class F>
auto run_on_pool(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // The job and the spawned awaitable are named locals: GCC 12 destroys a lambda
  // temporary of a co_await full-expression twice. The optional lets R lack a
  // default constructor (Result<T>), which co_spawn's completion needs.
  if constexpr (std::is_void_v<R>) {
    auto job = [fn = std::move(fn)]() mutable -> Task<void> { fn(); co_return; };
    Task<void> spawned = asio::co_spawn(pool, std::move(job), asio::use_awaitable);
    co_await std::move(spawned);
  } else {
    auto job = [fn = std::move(fn)]() mutable -> Task<std::optional<R>> {
      co_return std::optional<R>(fn());
    };
    Task<std::optional<R>> spawned = asio::co_spawn(pool, std::move(job), asio::use_awaitable);
    std::optional<R> result = co_await std::move(spawned);
    co_return std::move(*result);
  }
}

}  // namespace detail

// Runs `fn` on the short-job pool of the current runtime and returns its result to
// the awaiting coroutine, on the coroutine's executor. Only for work that ends on its
// own within moments; anything that waits on a peer or a person goes to run_long.
// Pass a capturing lambda as a named local (`co_await run_blocking(std::move(job))`):
// GCC 12 destroys a lambda temporary written inside a co_await expression twice.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  return detail::run_on_pool(Runtime::current()->blocking_pool(), std::move(fn));
}

// The same on the long-job pool: for a call that may wait minutes on an outside peer
// (a download) or on a person (an administrator prompt), so that it never holds up
// password hashing or the store.
template <class F>
auto run_long(F fn) -> Task<std::invoke_result_t<F>> {
  return detail::run_on_pool(Runtime::current()->long_pool(), std::move(fn));
}

}  // namespace cv
