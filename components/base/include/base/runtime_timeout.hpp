// Implementation of base::rt::timeout (included by runtime.hpp).
#pragma once

#include <exception>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>

namespace base::rt {
namespace detail {

template <typename T>
struct Caught {
  std::exception_ptr error;
  std::optional<T> value;
};
template <>
struct Caught<void> {
  std::exception_ptr error;
};

// Never throws, so that a failing task wins the race against the timer.
template <typename T>
Task<Caught<T>> catch_all(Task<T> task) {
  Caught<T> out;
  try {
    if constexpr (std::is_void_v<T>) co_await std::move(task);
    else out.value.emplace(co_await std::move(task));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

}  // namespace detail

template <typename T>
Task<std::expected<T, Elapsed>> timeout(std::chrono::steady_clock::duration d, Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto guarded = detail::catch_all(std::move(task));
  auto deadline = timer.async_wait(asio::use_awaitable);
  auto race = std::move(guarded) || std::move(deadline);
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return std::unexpected(Elapsed{});
  auto& caught = std::get<0>(r);
  if (caught.error) std::rethrow_exception(caught.error);
  if constexpr (std::is_void_v<T>) co_return std::expected<void, Elapsed>{};
  else co_return std::move(*caught.value);
}

}  // namespace base::rt
