// Channels between threads: bounded, unbounded and rendezvous, plus a select
// over several of them.
//
//   auto [tx, rx] = base::chan::bounded<Command>(16);   // capacity 0: rendezvous
//   auto [tx, rx] = base::chan::unbounded<Event>();
//   tx.send(cmd);  auto v = rx.recv();                  // blocking
//   base::chan::Select sel;
//   sel.recv(commands, [&](auto r) { ... });
//   sel.recv(ticks, [&](auto r) { ... });
//   sel.wait();                                          // runs exactly one
//
// Senders and receivers are cheap handles; copies share the channel. When the
// last sender is gone, receivers drain what is left and then see
// Disconnected; when the last receiver is gone, sends fail with Disconnected
// and give the value back. On a rendezvous channel a blocking send completes
// when a receiver takes the value; try_send succeeds only while a receiver is
// blocked in recv.
//
// Thread safety: every operation may be called from any thread. Blocking
// operations must not run on the shared runtime's workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base::chan {

enum class RecvError { Empty, Timeout, Disconnected };

std::string recv_error_message(RecvError e);

template <typename T>
struct SendError {
  enum class Kind { Full, Timeout, Disconnected };
  Kind kind;
  T value;  // handed back
  std::string message() const {
    switch (kind) {
      case Kind::Full: return "sending on a full channel";
      case Kind::Timeout: return "timed out waiting on send operation";
      case Kind::Disconnected: return "sending on a disconnected channel";
    }
    return "send failed";
  }
};

namespace detail {

// Wakes a select that waits on several channels.
struct Waker {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  void wake() {
    {
      std::lock_guard lock(m);
      woken = true;
    }
    cv.notify_all();
  }
};

template <typename T>
struct Offer {
  T value;
  bool taken = false;
};

template <typename T>
class Core {
 public:
  explicit Core(std::optional<std::size_t> capacity) : capacity_(capacity) {}

  using Clock = std::chrono::steady_clock;

  // deadline: nullopt blocks; Clock::time_point::min() never waits.
  std::expected<void, SendError<T>> send(T value, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(m_);
    using K = typename SendError<T>::Kind;
    if (receivers_ == 0) return std::unexpected(SendError<T>{K::Disconnected, std::move(value)});
    if (capacity_ && *capacity_ == 0) return rendezvous_send(lock, std::move(value), deadline);
    auto has_room = [&] { return receivers_ == 0 || !capacity_ || queue_.size() < *capacity_; };
    if (!has_room()) {
      if (deadline && *deadline == Clock::time_point::min())
        return std::unexpected(SendError<T>{K::Full, std::move(value)});
      if (!wait(lock, not_full_, deadline, has_room))
        return std::unexpected(SendError<T>{K::Timeout, std::move(value)});
      if (receivers_ == 0) return std::unexpected(SendError<T>{K::Disconnected, std::move(value)});
    }
    queue_.push_back(std::make_shared<Offer<T>>(Offer<T>{std::move(value), false}));
    changed(lock);
    return {};
  }

  std::expected<T, RecvError> recv(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(m_);
    if (auto v = take(lock)) return std::move(*v);
    if (senders_ == 0) return std::unexpected(RecvError::Disconnected);
    if (deadline && *deadline == Clock::time_point::min()) return std::unexpected(RecvError::Empty);
    ++waiting_receivers_;
    changed_for_senders();
    bool ready = wait(lock, not_empty_, deadline, [&] { return !queue_.empty() || senders_ == 0; });
    --waiting_receivers_;
    if (auto v = take(lock)) return std::move(*v);
    if (!ready) return std::unexpected(RecvError::Timeout);
    return std::unexpected(RecvError::Disconnected);
  }

  // For select: a non-blocking receive.
  std::optional<std::expected<T, RecvError>> poll_recv() {
    std::unique_lock lock(m_);
    if (auto v = take(lock)) return std::expected<T, RecvError>(std::move(*v));
    if (senders_ == 0) return std::expected<T, RecvError>(std::unexpected(RecvError::Disconnected));
    return std::nullopt;
  }

  // For select: whether a send would complete now (room, a waiting receiver
  // on a rendezvous channel, or disconnected).
  bool send_ready() {
    std::lock_guard lock(m_);
    if (receivers_ == 0) return true;
    if (capacity_ && *capacity_ == 0) return waiting_receivers_ > queue_.size();
    return !capacity_ || queue_.size() < *capacity_;
  }

  void add_waker(const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(m_);
    wakers_.push_back(w);
  }
  void remove_waker(const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(m_);
    std::erase(wakers_, w);
  }

  void add_sender() {
    std::lock_guard lock(m_);
    ++senders_;
  }
  void drop_sender() {
    std::unique_lock lock(m_);
    if (--senders_ == 0) changed(lock);
  }
  void add_receiver() {
    std::lock_guard lock(m_);
    ++receivers_;
  }
  void drop_receiver() {
    std::unique_lock lock(m_);
    if (--receivers_ == 0) {
      // Nobody will take what is queued: free it now and release senders.
      for (auto& o : queue_) o->taken = true;
      queue_.clear();
      changed(lock);
    }
  }

  std::size_t len() {
    std::lock_guard lock(m_);
    return queue_.size();
  }

 private:
  std::expected<void, SendError<T>> rendezvous_send(std::unique_lock<std::mutex>& lock, T value,
                                                    std::optional<Clock::time_point> deadline) {
    using K = typename SendError<T>::Kind;
    bool receiver_waiting = waiting_receivers_ > queue_.size();
    if (deadline && *deadline == Clock::time_point::min() && !receiver_waiting)
      return std::unexpected(SendError<T>{K::Full, std::move(value)});
    auto offer = std::make_shared<Offer<T>>(Offer<T>{std::move(value), false});
    queue_.push_back(offer);
    changed(lock);
    if (deadline && *deadline == Clock::time_point::min()) return {};  // a receiver is waiting for it
    bool done = wait(lock, not_full_, deadline, [&] { return offer->taken || receivers_ == 0; });
    if (offer->taken && receivers_ > 0) return {};
    if (offer->taken) return {};  // taken just before the last receiver left
    // Withdraw the offer.
    std::erase(queue_, offer);
    if (!done) return std::unexpected(SendError<T>{K::Timeout, std::move(offer->value)});
    return std::unexpected(SendError<T>{K::Disconnected, std::move(offer->value)});
  }

  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return std::nullopt;
    auto offer = std::move(queue_.front());
    queue_.pop_front();
    offer->taken = true;
    T value = std::move(offer->value);
    changed(lock);
    return value;
  }

  template <typename Pred>
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::optional<Clock::time_point> deadline,
            Pred pred) {
    if (!deadline) {
      cv.wait(lock, pred);
      return true;
    }
    return cv.wait_until(lock, *deadline, pred);
  }

  void changed(std::unique_lock<std::mutex>& lock) {
    auto wakers = wakers_;
    lock.unlock();
    not_empty_.notify_all();
    not_full_.notify_all();
    for (auto& w : wakers) w->wake();
    lock.lock();
  }

  void changed_for_senders() {
    for (auto& w : wakers_) w->wake();
  }

  std::mutex m_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<std::shared_ptr<Offer<T>>> queue_;
  std::optional<std::size_t> capacity_;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  std::size_t waiting_receivers_ = 0;
  std::vector<std::shared_ptr<Waker>> wakers_;
};

// now + d, saturating: a huge timeout means "wait as long as it takes"
// rather than a deadline that wrapped into the past.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d) {
  const auto now = std::chrono::steady_clock::now();
  if (d > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
  return now + d;
}

}  // namespace detail

template <typename T>
class Sender {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) { core_->add_sender(); }
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() {
    if (core_) core_->drop_sender();
  }

  std::expected<void, SendError<T>> send(T value) const { return core_->send(std::move(value), std::nullopt); }
  std::expected<void, SendError<T>> try_send(T value) const {
    return core_->send(std::move(value), Clock::time_point::min());
  }
  std::expected<void, SendError<T>> send_timeout(T value, Clock::duration d) const {
    return core_->send(std::move(value), detail::deadline_after(d));
  }
  detail::Core<T>& core() const { return *core_; }

 private:
  std::shared_ptr<detail::Core<T>> core_;
};

template <typename T>
class Receiver {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) { core_->add_receiver(); }
  Receiver(const Receiver& o) : core_(o.core_) {
    if (core_) core_->add_receiver();
  }
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver o) {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Receiver() {
    if (core_) core_->drop_receiver();
  }

  std::expected<T, RecvError> recv() const { return core_->recv(std::nullopt); }
  std::expected<T, RecvError> try_recv() const { return core_->recv(Clock::time_point::min()); }
  std::expected<T, RecvError> recv_timeout(Clock::duration d) const { return core_->recv(detail::deadline_after(d)); }
  std::size_t len() const { return core_->len(); }
  detail::Core<T>& core() const { return *core_; }

 private:
  std::shared_ptr<detail::Core<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto core = std::make_shared<detail::Core<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto core = std::make_shared<detail::Core<T>>(std::nullopt);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> rendezvous() {
  return bounded<T>(0);
}

// Waits on several operations and runs exactly one that is ready. Operations
// are tried in the order they were added, starting after the one that ran
// last time, so a busy channel cannot starve the others.
class Select {
 public:
  using Clock = std::chrono::steady_clock;

  // `on_ready` receives the value, or Disconnected.
  template <typename T>
  std::size_t recv(const Receiver<T>& rx, std::function<void(std::expected<T, RecvError>)> on_ready) {
    auto core = &rx.core();
    Op op;
    op.attempt = [core, on_ready = std::move(on_ready)]() -> bool {
      auto r = core->poll_recv();
      if (!r) return false;
      on_ready(std::move(*r));
      return true;
    };
    op.watch = [core](const std::shared_ptr<detail::Waker>& w, bool add) {
      if (add) core->add_waker(w);
      else core->remove_waker(w);
    };
    ops_.push_back(std::move(op));
    return ops_.size() - 1;
  }

  // Sends `make()` when the channel can take it; `on_done` receives the
  // outcome (Disconnected hands the value back).
  template <typename T>
  std::size_t send(const Sender<T>& tx, std::function<T()> make,
                   std::function<void(std::expected<void, SendError<T>>)> on_done) {
    auto core = &tx.core();
    Op op;
    op.attempt = [core, make = std::move(make), on_done = std::move(on_done)]() -> bool {
      if (!core->send_ready()) return false;
      auto r = core->send(make(), Clock::time_point::min());
      if (!r && r.error().kind == SendError<T>::Kind::Full) return false;  // lost a race
      on_done(std::move(r));
      return true;
    };
    op.watch = [core](const std::shared_ptr<detail::Waker>& w, bool add) {
      if (add) core->add_waker(w);
      else core->remove_waker(w);
    };
    ops_.push_back(std::move(op));
    return ops_.size() - 1;
  }

  // Blocks until one operation ran; returns its index.
  std::size_t wait() { return *run(std::nullopt); }
  // nullopt when nothing became ready in time.
  std::optional<std::size_t> wait_for(Clock::duration d) { return run(detail::deadline_after(d)); }
  std::optional<std::size_t> try_once() { return attempt_all(); }

 private:
  struct Op {
    std::function<bool()> attempt;
    std::function<void(const std::shared_ptr<detail::Waker>&, bool)> watch;
  };

  std::optional<std::size_t> attempt_all();
  std::optional<std::size_t> run(std::optional<Clock::time_point> deadline);

  std::vector<Op> ops_;
  std::size_t start_ = 0;
};

}  // namespace base::chan
