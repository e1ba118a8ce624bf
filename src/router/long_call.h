// A blocking call to the router on the long-job pool that the awaiting task can give
// up on: the wait ends when the call returns or when the awaiting operation is
// cancelled (the caller's time limit, through `||`), whichever comes first. A call
// given up on keeps running on its pool thread, works only on its own copies, and
// its result is dropped: it never touches what the caller holds.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/runtime.h"

namespace cv {

// The result of `fn()` run on the long-job pool, or nullopt when the wait was
// cancelled first.
template <class F>
auto run_long_abandonable(F fn) -> Task<std::optional<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  // The payload is an optional because a channel default-constructs it on cancellation.
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<R>)>;
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(ex, 1);
  asio::post(Runtime::current()->long_pool(), [fn = std::move(fn), channel]() mutable {
    channel->try_send(boost::system::error_code{}, std::optional<R>(fn()));
  });
  auto [ec, result] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(result);
}

}  // namespace cv
