// A fair counting semaphore for runtime tasks.
//
//   base::rt::Semaphore sem(1);
//   auto op = sem.acquire();
//   base::rt::Permit permit = co_await std::move(op);  // held until destroyed
//
// Waiters are served strictly in the order in which they asked: a released
// permit goes straight to the oldest waiter, never to a newcomer. Cancelling
// an await (a timeout, an aborted task) withdraws the wait from the queue; a
// permit already handed over is returned when the awaiting frame is destroyed.
// A runtime's shut-down withdraws the waits of its tasks (they report
// Cancelled). The semaphore is never closed.
//
// Thread safety: all members may be used from any thread. The semaphore must
// outlive its permits and waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/runtime.hpp"

namespace base::rt {

class Semaphore;

// One held permit; destroying it (or `release()`) gives the permit back.
class Permit {
 public:
  Permit() = default;
  explicit Permit(Semaphore* s) : sem_(s) {}
  Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      sem_ = std::exchange(o.sem_, nullptr);
    }
    return *this;
  }
  ~Permit() { release(); }
  void release();
  bool held() const { return sem_ != nullptr; }

 private:
  Semaphore* sem_ = nullptr;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : core_(std::make_shared<Core>(permits)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit (see the header comment for cancellation).
  Task<Permit> acquire();

  std::size_t available() const {
    std::lock_guard lock(core_->m);
    return core_->available;
  }
  std::size_t waiting() const {
    std::lock_guard lock(core_->m);
    return core_->waiters.size();
  }

 private:
  friend class Permit;
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(bool granted) = 0;
  };
  // The queue, shared with what withdraws a wait (a cancellation, a runtime's
  // shut-down), which may come from another thread as the semaphore goes.
  struct Core {
    explicit Core(std::size_t permits) : available(permits) {}
    // Takes wait `id` out of the queue and completes it as not granted.
    void withdraw(std::uint64_t id) {
      std::unique_ptr<Waiter> withdrawn;
      {
        std::lock_guard lock(m);
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
          if (it->first == id) {
            withdrawn = std::move(it->second);
            waiters.erase(it);
            break;
          }
        }
      }
      if (withdrawn) withdrawn->complete(false);
    }
    mutable std::mutex m;
    std::size_t available;
    std::uint64_t next_id = 0;
    std::list<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> waiters;
  };
  template <typename Handler>
  struct HandlerWaiter;
  struct Initiation;

  void release_one();

  std::shared_ptr<Core> core_;
};

// A waiting task's handler. Its runtime's shut-down withdraws it (as it
// withdraws joins), so that a semaphore outliving the runtime never holds,
// nor later destroys, a handler of the freed scheduler.
template <typename Handler>
struct Semaphore::HandlerWaiter final : Semaphore::Waiter {
  explicit HandlerWaiter(Handler h) : handler(std::move(h)), life(detail::current_scheduler_life()) {}
  ~HandlerWaiter() override {
    if (life && watch_token != 0) life->forget(watch_token);
  }
  void complete(bool granted) override {
    detail::complete_on_executor(handler, life,
                                 granted ? std::error_code() : std::error_code(asio::error::operation_aborted));
  }
  Handler handler;
  std::shared_ptr<detail::SchedulerLife> life;  // of the waiting task's runtime
  std::uint64_t watch_token = 0;
};

struct Semaphore::Initiation {
  std::shared_ptr<Core> core;
  template <typename Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    {
      std::lock_guard lock(core->m);
      if (core->available > 0 && core->waiters.empty()) {
        --core->available;
      } else {
        const std::uint64_t id = ++core->next_id;
        auto waiter = std::make_unique<HandlerWaiter<Handler>>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Core>(core), id](asio::cancellation_type) {
            if (auto c = weak.lock()) c->withdraw(id);
          });
        }
        if (waiter->life) {
          waiter->watch_token = waiter->life->watch([weak = std::weak_ptr<Core>(core), id] {
            if (auto c = weak.lock()) c->withdraw(id);
          });
        }
        core->waiters.emplace_back(id, std::move(waiter));
        return;
      }
    }
    HandlerWaiter<Handler>(std::move(handler)).complete(true);
  }
};

inline Task<Permit> Semaphore::acquire() {
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(Initiation{core_},
                                                                                         asio::use_awaitable);
  // A granted permit is owned from here on, also when the frame is destroyed.
  co_await std::move(wait);
  co_return Permit(this);
}

inline void Semaphore::release_one() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard lock(core_->m);
    if (core_->waiters.empty()) {
      ++core_->available;
      return;
    }
    next = std::move(core_->waiters.front().second);
    core_->waiters.pop_front();
  }
  next->complete(true);
}

inline void Permit::release() {
  if (auto s = std::exchange(sem_, nullptr)) s->release_one();
}

}  // namespace base::rt
