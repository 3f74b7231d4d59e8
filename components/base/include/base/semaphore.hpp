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
// The semaphore is never closed.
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
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit (see the header comment for cancellation).
  Task<Permit> acquire();

  std::size_t available() const {
    std::lock_guard lock(m_);
    return available_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(m_);
    return waiters_.size();
  }

 private:
  friend class Permit;
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(bool granted) = 0;
  };
  template <typename Handler>
  struct HandlerWaiter;
  struct Initiation;

  void release_one();

  mutable std::mutex m_;
  std::size_t available_;
  std::uint64_t next_id_ = 0;
  std::list<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> waiters_;
};

template <typename Handler>
struct Semaphore::HandlerWaiter final : Semaphore::Waiter {
  explicit HandlerWaiter(Handler h) : handler(std::move(h)), life(detail::current_scheduler_life()) {}
  void complete(bool granted) override {
    detail::complete_on_executor(handler, life,
                                 granted ? std::error_code() : std::error_code(asio::error::operation_aborted));
  }
  Handler handler;
  std::shared_ptr<detail::SchedulerLife> life;  // of the waiting task's runtime
};

struct Semaphore::Initiation {
  Semaphore* sem;
  template <typename Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_ptr<Waiter> w;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(sem->m_);
      if (sem->available_ > 0 && sem->waiters_.empty()) {
        --sem->available_;
      } else {
        id = ++sem->next_id_;
        if (slot.is_connected()) {
          slot.assign([s = sem, id](asio::cancellation_type) {
            std::unique_ptr<Waiter> withdrawn;
            {
              std::lock_guard inner(s->m_);
              for (auto it = s->waiters_.begin(); it != s->waiters_.end(); ++it) {
                if (it->first == id) {
                  withdrawn = std::move(it->second);
                  s->waiters_.erase(it);
                  break;
                }
              }
            }
            if (withdrawn) withdrawn->complete(false);
          });
        }
        sem->waiters_.emplace_back(id, std::make_unique<HandlerWaiter<Handler>>(std::move(handler)));
        return;
      }
    }
    HandlerWaiter<Handler>(std::move(handler)).complete(true);
  }
};

inline Task<Permit> Semaphore::acquire() {
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(Initiation{this},
                                                                                         asio::use_awaitable);
  // A granted permit is owned from here on, also when the frame is destroyed.
  co_await std::move(wait);
  co_return Permit(this);
}

inline void Semaphore::release_one() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard lock(m_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front().second);
    waiters_.pop_front();
  }
  next->complete(true);
}

inline void Permit::release() {
  if (auto s = std::exchange(sem_, nullptr)) s->release_one();
}

}  // namespace base::rt
