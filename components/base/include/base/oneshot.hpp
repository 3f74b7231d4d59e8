// A one-shot reply channel whose receiving side is awaited inside a runtime
// task without blocking a worker thread.
//
//   auto [tx, rx] = base::rt::oneshot<Reply>();
//   send_request(Request{..., std::move(tx)});      // another thread replies:
//   tx.send(reply);                                  //   at most one value
//   auto op = rx.recv();                             // inside a task:
//   std::expected<Reply, OneshotClosed> r = co_await std::move(op);
//
// The channel holds at most one value. A sender dropped without sending
// closes the channel, and the receiver then sees OneshotClosed ("channel
// closed"). A value sent after the receiver has gone is discarded.
//
// Thread safety: the sender and the receiver may live on different threads;
// each is used by one thread at a time.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/runtime.hpp"

namespace base::rt {

struct OneshotClosed {
  std::string message() const { return "channel closed"; }
};

template <typename T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&& o) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { close(); }

  // Stores the value and wakes the receiver; used up afterwards.
  void send(T value) {
    if (auto s = std::move(state_)) s->finish(std::move(value));
  }

 private:
  void close() {
    if (auto s = std::move(state_)) s->finish(std::unexpected(JoinError{JoinError::Kind::Cancelled, "channel closed", false}));
  }
  std::shared_ptr<detail::JoinState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  // The value, or OneshotClosed when the sender went away without one.
  // The awaitable keeps the channel alive, not the receiver object. It must
  // be awaited on a runtime thread.
  Task<std::expected<T, OneshotClosed>> recv() const { return wait_on(state_); }

 private:
  // Resumes the awaiting task on its executor while its runtime runs. A
  // reply that comes after the runtime has stopped (its host ended mid-call)
  // leaves the suspended task where it is: resuming or even destroying it
  // would touch the runtime's freed scheduler.
  template <typename Handler>
  struct Waiter final : detail::Waiter {
    Waiter(Handler h, std::weak_ptr<Runtime> rt) : handler(std::in_place, std::move(h)), runtime(std::move(rt)) {}
    ~Waiter() override {
      if (handler) new Handler(std::move(*handler));  // abandoned on purpose, see above
    }
    void complete(bool) override {
      auto alive = runtime.lock();
      if (!alive || alive->is_shut_down()) return;
      auto ex = asio::get_associated_executor(*handler);
      asio::post(ex, [h = std::move(*handler)]() mutable { h(std::error_code()); });
      handler.reset();
    }
    std::optional<Handler> handler;
    std::weak_ptr<Runtime> runtime;
  };

  struct Initiation {
    std::shared_ptr<detail::JoinState<T>> state;
    std::weak_ptr<Runtime> runtime;
    template <typename Handler>
    void operator()(Handler handler) const {
      std::unique_ptr<detail::Waiter> waiter = std::make_unique<Waiter<Handler>>(std::move(handler), runtime);
      if (!state->add_waiter(state->next_waiter_id(), waiter)) waiter->complete(false);
    }
  };

  static Task<std::expected<T, OneshotClosed>> wait_on(std::shared_ptr<detail::JoinState<T>> state) {
    Runtime* rt = Runtime::current();
    if (rt == nullptr) panic("a one-shot reply is awaited outside a runtime");
    Initiation initiation{state, rt->weak_from_this()};
    auto wait = asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(initiation,
                                                                                           asio::use_awaitable);
    co_await std::move(wait);
    auto r = state->take();
    if (!r) co_return std::unexpected(OneshotClosed{});
    co_return std::move(*r);
  }

  std::shared_ptr<detail::JoinState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::JoinState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace base::rt
