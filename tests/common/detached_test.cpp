#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "common/detached.h"
#include "common/runtime.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

TEST(Detached, AnEscapedExceptionReachesTheEndHandlerAsTheTasksFailure) {
  Runtime rt(2, 1, 1);
  struct Case {
    const char* name;
    std::function<Task<void>()> task;
    std::string failure;  // "" : the task returned
  };
  const std::vector<Case> cases = {
      {"returns", []() -> Task<void> { co_return; }, ""},
      {"throws", []() -> Task<void> {
         throw std::runtime_error("the peer sent nonsense");
         co_return;
       }, "the peer sent nonsense"},
      {"throws after waiting", []() -> Task<void> {
         asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
         co_await t.async_wait(asio::use_awaitable);
         throw std::bad_alloc();
       }, "out of memory"},
      {"throws something odd", []() -> Task<void> {
         throw 42;
         co_return;
       }, "unknown failure"},
  };
  for (const auto& c : cases) {
    std::promise<std::string> ended;
    auto future = ended.get_future();
    spawn_detached(rt.executor(), c.task(), [&ended](std::exception_ptr error) {
      ended.set_value(error ? describe_exception(error) : "");
    });
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_EQ(future.get(), c.failure) << c.name;
  }
  rt.stop();
}

TEST(Detached, TasksRunOnAStrandOfTheirOwnAndNeverOnANestedOne) {
  Runtime rt(2, 1, 1);
  asio::any_io_executor pool = rt.executor();
  Strand first = new_strand(pool);
  // A strand made from a strand's executor is a sibling, not a child: tasks started
  // from inside a task do not take turns with it.
  Strand second = new_strand(asio::any_io_executor(first));
  EXPECT_TRUE(pool_executor(asio::any_io_executor(second)) == pool);
  EXPECT_TRUE(second.get_inner_executor() == pool);
  EXPECT_FALSE(first == second);

  std::promise<bool> inside;
  auto future = inside.get_future();
  spawn_on(first, [](Strand strand, std::promise<bool>& out) -> Task<void> {
    out.set_value(strand.running_in_this_thread());
    co_return;
  }(first, inside));
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  rt.stop();
}

}  // namespace
}  // namespace cv
