// run_blocking and run_long: jobs that capture owning values and return
// non-default-constructible results come back intact, on the awaiting coroutine's
// executor; a full long-job pool never holds up a short job.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/runtime.h"

namespace cv {
namespace {

Task<int> capture_and_return(std::string text) {
  // Named jobs: GCC 12 destroys lambda temporaries of a co_await full-expression twice.
  auto size_job = [text] { return text.size(); };
  size_t size = co_await run_blocking(std::move(size_job));
  auto result_job = [text]() -> Result<std::string> { return text + "!"; };
  Task<Result<std::string>> pending = run_blocking(std::move(result_job));
  Result<std::string> extended = co_await std::move(pending);
  std::string seen;
  auto void_job = [text, &seen] { seen = text; };
  co_await run_blocking(std::move(void_job));
  co_return seen == text && extended.ok() && *extended == text + "!" && size == text.size() ? 1 : 0;
}

TEST(RunBlocking, KeepsCapturedValuesAndCarriesResults) {
  Runtime rt(2, 2);
  int good = 0;
  for (int i = 0; i < 200; ++i) {
    auto done = asio::co_spawn(rt.executor(), capture_and_return(std::string(40 + i, 'x')),
                               asio::use_future);
    good += done.get();
  }
  EXPECT_EQ(good, 200);
}

// Every long-job thread waits on something that does not come (a stalled peer); a
// short job still runs at once, and the long jobs finish once released.
TEST(RunLong, AFullLongPoolLeavesShortJobsAlone) {
  Runtime rt(2, 2, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<int>> waiting;
  for (int i = 0; i < 4; ++i) {
    auto wait_job = [released, i] {
      released.wait();
      return i;
    };
    auto waits = [](decltype(wait_job) job) -> Task<int> { co_return co_await run_long(std::move(job)); };
    waiting.push_back(asio::co_spawn(rt.executor(), waits(std::move(wait_job)), asio::use_future));
  }
  auto short_job = [] { return 7; };
  auto runs = [](decltype(short_job) job) -> Task<int> { co_return co_await run_blocking(std::move(job)); };
  auto quick = asio::co_spawn(rt.executor(), runs(short_job), asio::use_future);
  ASSERT_EQ(quick.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(quick.get(), 7);
  for (auto& w : waiting) EXPECT_NE(w.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  release.set_value();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(waiting[static_cast<size_t>(i)].get(), i);
}

}  // namespace
}  // namespace cv
