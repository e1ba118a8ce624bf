// run_blocking: jobs that capture owning values and return non-default-constructible
// results come back intact, on the awaiting coroutine's executor.
#include <gtest/gtest.h>

#include <future>
#include <string>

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

}  // namespace
}  // namespace cv
