// The shared asynchronous runtime: a multi-threaded scheduler for coroutine
// tasks (asio awaitables), timers, and a pool for blocking work.
//
//   auto rt = base::rt::Runtime::build({}).value();
//   auto h = rt->spawn([]() -> base::rt::Task<int> { co_return 1; });
//   auto b = rt->spawn_blocking([] { return read_big_file(); });
//   inside a task:  auto r = co_await b.join();            // expected<T, JoinError>
//                   auto t = co_await base::rt::timeout(2s, b.join());
//
// Tasks run on the worker threads; blocking work runs on the blocking pool,
// which starts threads on demand up to its cap (never more than four per
// available processor, however many are asked for) and lets idle ones end
// after a keep-alive. Every thread of a runtime carries its thread name.
//
// No exception leaves a runtime thread: an exception escaping a task or a
// blocking function ends that task as a panic (JoinError::Panic).
//
// A task or blocking job spawned while a child scope is current
// (child_scope.hpp) runs inside that scope, and so does everything it spawns.
// A task spawned while a job lane is current (job_lane.hpp) carries the lane,
// and its blocking jobs wait for a place in it.
//
// At process exit, `stop_runtimes_at_exit` (below) ends the workers of every
// live runtime before the exit handlers destroy what they use.
//
// Shut-down stops the scheduler and joins the workers; unfinished tasks are
// destroyed and their handles report Cancelled. Blocking functions already
// running finish in the background; queued ones are dropped as Cancelled.
// A runtime built with `join_blocking_on_shutdown` waits for them instead, so
// that no thread runs a module's code once the module may be unloaded; long
// blocking work then polls `cancellation_flag()` to end early.
//
// Coroutines: g++ 12 can destroy temporaries inside a co_await expression
// twice. Await named locals (`auto op = f(); co_await std::move(op);`) whenever
// the awaited expression builds objects with destructors (lambdas with
// captures, shared pointers).
//
// Thread safety: a Runtime and JoinHandles may be used from any thread.
// `JoinHandle::wait` blocks the calling thread and must not be called on a
// runtime worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/child_scope.hpp"
#include "base/error.hpp"
#include "base/job_lane.hpp"

namespace base::rt {

template <typename T>
using Task = asio::awaitable<T>;

// How a task ended when it produced no value.
struct JoinError {
  enum class Kind { Cancelled, Panic };
  Kind kind = Kind::Cancelled;
  std::string text;    // the panic's text (logs only)
  bool fixed = false;  // the panic carried a constant text
  std::string message() const { return kind == Kind::Cancelled ? "task was cancelled" : text; }
};

struct RuntimeError {
  std::string detail;
  std::string message() const { return "failed to build the asynchronous runtime: " + detail; }
};

struct Elapsed {
  std::string message() const { return "deadline has elapsed"; }
};

// Processors this process may use: the affinity mask, capped by a cgroup CPU
// quota; 0 when that cannot be determined.
std::size_t available_parallelism();

// The most threads a runtime's blocking pool gets, however many are asked
// for: four per available processor (four when that is unknown). Each
// blocking thread costs a stack and, soon, an allocator arena; a cap past a
// few per processor buys no speed, only address space.
std::size_t max_blocking_threads_allowed();

namespace detail {

// Whether a runtime's scheduler still takes handlers. A handler that
// references the scheduler (a coroutine waiting on a join or a permit) must
// neither run nor be destroyed once the scheduler is gone: destroying it
// posts to its executor. Shut-down first withdraws the joins its tasks still
// wait on (their handlers are then destroyed with the rest of the queue, and
// the tasks report Cancelled), then marks the scheduler gone, under the
// lock, before it destroys what is queued; a completion checks the mark
// under the same lock.
struct SchedulerLife {
  std::shared_mutex m;
  bool alive = true;

  // The joins this runtime's tasks wait on, each with what withdraws it.
  std::uint64_t watch(std::function<void()> withdraw) {
    std::lock_guard lock(watched_m_);
    watched_.emplace(++next_token_, std::move(withdraw));
    return next_token_;
  }
  void forget(std::uint64_t token) {
    std::lock_guard lock(watched_m_);
    watched_.erase(token);
  }
  std::vector<std::function<void()>> take_watched() {
    std::lock_guard lock(watched_m_);
    std::vector<std::function<void()>> out;
    for (auto& [token, withdraw] : watched_) out.push_back(std::move(withdraw));
    watched_.clear();
    return out;
  }

 private:
  std::mutex watched_m_;
  std::uint64_t next_token_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> watched_;
};

// The scheduler life of the runtime current on this thread; null outside one.
std::shared_ptr<SchedulerLife> current_scheduler_life();

// Keeps a handler whose scheduler is gone for the rest of the process:
// destroying it would touch the freed scheduler. Such handlers are the
// coroutines of an ended JavaScript environment whose blocking work finished
// late; they are few and small.
void keep_orphaned_handler(std::shared_ptr<void> handler);

// Completes `handler` with `ec` on its own executor, unless `life` says its
// scheduler is gone (the handler is then kept, never run).
template <typename Handler>
void complete_on_executor(Handler& handler, const std::shared_ptr<SchedulerLife>& life, std::error_code ec) {
  std::shared_lock<std::shared_mutex> lock;
  if (life) {
    lock = std::shared_lock(life->m);
    if (!life->alive) {
      keep_orphaned_handler(std::make_shared<Handler>(std::move(handler)));
      return;
    }
  }
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex, [h = std::move(handler), ec]() mutable { h(ec); });
}

// Type-erased waiter of a join: completes its handler on the handler's executor.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete(bool cancelled) = 0;
};

// What a task takes along from the thread that spawned it: the child scope
// and the job lane current there.
struct Carried {
  std::shared_ptr<ChildScope> scope;
  std::shared_ptr<JobLane> lane;

  static Carried current() {
    Carried c;
    if (ChildScope* scope = ChildScope::current()) c.scope = scope->shared_from_this();
    if (JobLane* lane = JobLane::current()) c.lane = lane->shared_from_this();
    return c;
  }
  explicit operator bool() const { return scope || lane; }
  friend bool operator==(const Carried&, const Carried&) = default;
};

// An executor that makes what a task carries current around every function
// it runs; such tasks run on one of these over their strand.
template <typename Inner>
class ScopedExecutor {
 public:
  ScopedExecutor(Inner inner, Carried carried) : inner_(std::move(inner)), carried_(std::move(carried)) {}

  template <typename Property>
  auto query(const Property& property) const -> decltype(asio::query(std::declval<const Inner&>(), property)) {
    return asio::query(inner_, property);
  }
  template <typename Property>
  auto require(const Property& property) const
      -> ScopedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
    return {asio::require(inner_, property), carried_};
  }
  template <typename Property>
  auto prefer(const Property& property) const
      -> ScopedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
    return {asio::prefer(inner_, property), carried_};
  }

  template <typename F>
  void execute(F&& f) const {
    inner_.execute([carried = carried_, f = std::forward<F>(f)]() mutable {
      ChildScope::Enter scope(carried.scope.get());
      JobLane::Enter lane(carried.lane.get());
      std::move(f)();
    });
  }

  friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.carried_ == b.carried_;
  }
  friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  Carried carried_;
};

template <typename T>
class JoinState {
 public:
  using Result = std::expected<T, JoinError>;

  // Returns false when already finished (the first result stays).
  bool finish(Result r) {
    std::vector<std::unique_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(m_);
      if (result_) return false;
      result_.emplace(std::move(r));
      waiters.swap(waiters_);
      waiter_ids_.clear();
    }
    cv_.notify_all();
    for (auto& w : waiters) w->complete(false);
    return true;
  }

  bool finished() const {
    std::lock_guard lock(m_);
    return result_.has_value();
  }

  Result wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return take_locked();
  }

  // Registers a waiter unless finished; returns false (and leaves `w` with
  // the caller) when already finished.
  bool add_waiter(std::uint64_t id, std::unique_ptr<Waiter>& w) {
    std::lock_guard lock(m_);
    if (result_) return false;
    waiter_ids_.push_back(id);
    waiters_.push_back(std::move(w));
    return true;
  }

  // Removes a waiter (its await was cancelled) and returns it.
  std::unique_ptr<Waiter> remove_waiter(std::uint64_t id) {
    std::lock_guard lock(m_);
    for (std::size_t i = 0; i < waiter_ids_.size(); ++i) {
      if (waiter_ids_[i] == id) {
        auto w = std::move(waiters_[i]);
        waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(i));
        waiter_ids_.erase(waiter_ids_.begin() + static_cast<std::ptrdiff_t>(i));
        return w;
      }
    }
    return nullptr;
  }

  Result take() {
    std::lock_guard lock(m_);
    return take_locked();
  }

  std::uint64_t next_waiter_id() { return next_id_.fetch_add(1); }

  // Cancellation of the task itself.
  std::function<void()> abort_fn;  // set once at spawn, before the handle is shared
  std::atomic<bool> abort_requested{false};

 private:
  Result take_locked() {
    // Values are moved out once; later takers see Cancelled. Copyable results
    // are copied so that several joins see the same value.
    if constexpr (std::is_void_v<T> || std::is_copy_constructible_v<T>) {
      return *result_;
    } else {
      Result r = std::move(*result_);
      *result_ = std::unexpected(JoinError{JoinError::Kind::Cancelled, "result already taken", false});
      return r;
    }
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<Result> result_;
  std::vector<std::unique_ptr<Waiter>> waiters_;
  std::vector<std::uint64_t> waiter_ids_;
  std::atomic<std::uint64_t> next_id_{1};
};

template <typename Handler>
struct HandlerWaiter final : Waiter {
  explicit HandlerWaiter(Handler h) : handler(std::move(h)), life(current_scheduler_life()) {}
  void complete(bool cancelled) override {
    if (life) life->forget(watch_token);
    complete_on_executor(handler, life, cancelled ? asio::error::operation_aborted : std::error_code());
  }
  Handler handler;
  std::shared_ptr<SchedulerLife> life;  // of the awaiting task's runtime
  std::uint64_t watch_token = 0;
};

// Completes the join state exactly once; a completer destroyed without having
// completed (its task was destroyed by shut-down) reports Cancelled.
template <typename T>
class Completer {
 public:
  explicit Completer(std::shared_ptr<JoinState<T>> s) : state_(std::move(s)) {}
  Completer(Completer&& o) noexcept : state_(std::move(o.state_)) {}
  Completer& operator=(Completer&&) = delete;
  ~Completer() {
    if (state_) state_->finish(std::unexpected(JoinError{JoinError::Kind::Cancelled, "task was cancelled", false}));
  }
  void operator()(std::expected<T, JoinError> r) {
    if (auto s = std::move(state_)) s->finish(std::move(r));
  }

 private:
  std::shared_ptr<JoinState<T>> state_;
};

template <typename T>
std::expected<T, JoinError> from_exception(std::exception_ptr e, bool abort_requested) {
  if (abort_requested) {
    try {
      std::rethrow_exception(e);
    } catch (const std::system_error& se) {
      if (se.code() == asio::error::operation_aborted)
        return std::unexpected(JoinError{JoinError::Kind::Cancelled, "task was cancelled", false});
    } catch (...) {
    }
  }
  PanicReport report = describe_exception(e);
  return std::unexpected(JoinError{JoinError::Kind::Panic, std::move(report.text), report.fixed});
}

// Registers the awaiting coroutine's handler as a waiter of `state`.
template <typename T>
struct JoinInitiation {
  std::shared_ptr<JoinState<T>> state;

  template <typename Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::uint64_t id = state->next_waiter_id();
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<JoinState<T>>(state), id](asio::cancellation_type) {
        if (auto s = weak.lock())
          if (auto w = s->remove_waiter(id)) w->complete(true);
      });
    }
    auto typed = std::make_unique<HandlerWaiter<Handler>>(std::move(handler));
    if (typed->life) {
      typed->watch_token = typed->life->watch([weak = std::weak_ptr<JoinState<T>>(state), id] {
        if (auto s = weak.lock())
          if (auto w = s->remove_waiter(id)) w->complete(true);
      });
    }
    std::unique_ptr<Waiter> waiter = std::move(typed);
    if (!state->add_waiter(id, waiter)) waiter->complete(false);
  }
};

// g++ 12 mishandles temporaries with destructors inside co_await
// expressions, so everything awaited here is a named local.
template <typename T>
Task<std::expected<T, JoinError>> join_state(std::shared_ptr<JoinState<T>> state) {
  JoinInitiation<T> initiation{state};
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(initiation,
                                                                                         asio::use_awaitable);
  co_await std::move(wait);
  co_return state->take();
}

}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  using Result = std::expected<T, JoinError>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : state_(std::move(s)) {}

  bool valid() const { return state_ != nullptr; }
  bool is_finished() const { return state_ && state_->finished(); }

  // Blocks the calling thread until the task ends (not on a runtime worker).
  Result wait() const { return state_->wait(); }

  // Awaits the task's end. Cancelling this await (for example by a timeout)
  // leaves the task running.
  Task<Result> join() const { return detail::join_state(state_); }

  // Asks the task to stop at its next suspension point; its end is then
  // reported as Cancelled. Blocking functions cannot be stopped once started.
  void abort() const {
    if (!state_) return;
    state_->abort_requested.store(true);
    if (state_->abort_fn) state_->abort_fn();
  }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

class BlockingPool;

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  struct Options {
    std::size_t worker_threads = 0;        // 0: available_parallelism(), at least 1
    // 0: available_parallelism(), 1 when unknown; at most
    // max_blocking_threads_allowed().
    std::size_t max_blocking_threads = 0;
    std::string thread_name = "workspace-native-rt";
    std::chrono::milliseconds blocking_keep_alive{10000};
    bool join_blocking_on_shutdown = false;
  };

  static std::expected<std::shared_ptr<Runtime>, RuntimeError> build(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() const;
  std::size_t worker_count() const { return workers_.size(); }
  std::size_t max_blocking_threads() const;

  // Spawns `make()` (a callable returning Task<T>) on the workers.
  template <typename F>
  auto spawn(F make) -> JoinHandle<typename std::invoke_result_t<F>::value_type> {
    using T = typename std::invoke_result_t<F>::value_type;
    auto state = std::make_shared<detail::JoinState<T>>();
    std::shared_lock lock(stop_mutex_);
    if (stopped_) {
      state->finish(std::unexpected(JoinError{JoinError::Kind::Cancelled, "runtime is shut down", false}));
      return JoinHandle<T>(state);
    }
    // Each task runs on its own strand; its cancellation signal is only ever
    // touched on that strand.
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto strand = asio::make_strand(io_->get_executor());
    asio::any_io_executor ex = strand;
    if (auto carried = detail::Carried::current()) ex = detail::ScopedExecutor(strand, std::move(carried));
    // The task owns its executor; the handle only looks it up, so that a
    // handle outliving its runtime never destroys a strand of the freed
    // scheduler.
    auto own_executor = std::make_shared<const asio::any_io_executor>(ex);
    state->abort_fn = [signal, weak_executor = std::weak_ptr(own_executor), life = life_] {
      std::shared_lock lock(life->m);
      if (!life->alive) return;
      if (auto executor = weak_executor.lock())
        asio::post(*executor, [signal] { signal->emit(asio::cancellation_type::all); });
    };
    auto body = [make = std::move(make), signal, own_executor,
                 weak_state = std::weak_ptr(state)]() mutable -> Task<T> {
      auto keep = signal;  // the signal lives as long as the task
      auto keep_executor = own_executor;
      if (auto s = weak_state.lock(); s && s->abort_requested.load())
        throw std::system_error(asio::error::operation_aborted);
      auto inner = make();
      co_return co_await std::move(inner);
    };
    detail::Completer<T> done(state);
    auto weak = std::weak_ptr(state);
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(ex, std::move(body),
                     asio::bind_cancellation_slot(
                         signal->slot(), [done = std::move(done), weak](std::exception_ptr e) mutable {
                           auto s = weak.lock();
                           bool aborted = s && s->abort_requested.load();
                           if (e) done(detail::from_exception<T>(e, aborted));
                           else done({});
                         }));
    } else {
      asio::co_spawn(ex, std::move(body),
                     asio::bind_cancellation_slot(
                         signal->slot(), [done = std::move(done), weak](std::exception_ptr e, T value) mutable {
                           auto s = weak.lock();
                           bool aborted = s && s->abort_requested.load();
                           if (e) done(detail::from_exception<T>(e, aborted));
                           else done(std::move(value));
                         }));
    }
    return JoinHandle<T>(state);
  }

  // Runs `f()` on the blocking pool (through the current job lane, if any).
  template <typename F>
  auto spawn_blocking(F f) -> JoinHandle<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    auto state = std::make_shared<detail::JoinState<T>>();
    std::shared_ptr<ChildScope> scope;
    if (ChildScope* current = ChildScope::current()) scope = current->shared_from_this();
    auto job = [f = std::move(f), done = detail::Completer<T>(state), weak = std::weak_ptr(state),
                scope = std::move(scope)]() mutable {
      auto s = weak.lock();
      if (s && s->abort_requested.load()) return;  // aborted before it started: Cancelled
      s.reset();
      ChildScope::Enter enter(scope.get());
      JobLane::Enter no_lane(nullptr);
      try {
        if constexpr (std::is_void_v<T>) {
          f();
          done({});
        } else {
          done(f());
        }
      } catch (...) {
        done(detail::from_exception<T>(std::current_exception(), false));
      }
    };
    std::unique_ptr<JobBase> boxed = std::make_unique<Job<decltype(job)>>(std::move(job));
    if (!submit_blocking(boxed, JobLane::current())) {
      state->finish(std::unexpected(JoinError{JoinError::Kind::Cancelled, "runtime is shut down", false}));
      boxed.reset();
    }
    return JoinHandle<T>(state);
  }

  // Stops the runtime (see the header comment). Idempotent; must not be called
  // from one of this runtime's threads.
  void shutdown();
  bool is_shut_down() const;

  // Non-zero once shut-down has begun; read with an atomic load, in the form
  // tree-sitter polls during a parse. Valid while the runtime or any of its
  // blocking threads lives.
  const std::size_t* cancellation_flag() const;

  // The runtime current on this thread: its own threads, or a thread inside an
  // EnterGuard; null elsewhere.
  static Runtime* current();

  class EnterGuard {
   public:
    explicit EnterGuard(Runtime& rt);
    ~EnterGuard();
    EnterGuard(const EnterGuard&) = delete;
    EnterGuard& operator=(const EnterGuard&) = delete;

   private:
    Runtime* previous_;
  };

  // Type-erased blocking job (move-only callables).
  using JobBase = detail::BlockingJob;
  template <typename F>
  struct Job final : JobBase {
    explicit Job(F fn) : f(std::move(fn)) {}
    void run() override { f(); }
    F f;
  };

 private:
  friend class JobLane;
  friend void stop_live_runtimes_for_exit();
  explicit Runtime(Options options);
  // Stops the scheduler and waits until `deadline` for the workers to end
  // (leaving those that do not), and stops the blocking pool without waiting
  // for the jobs that run. A later `shutdown()` still withdraws what waits
  // and marks the scheduler gone.
  void stop_workers_for_exit(std::chrono::steady_clock::time_point deadline);
  // Through `lane` when given, else to the pool. False when refused (the
  // runtime is shut down); the job is then left with the caller.
  bool submit_blocking(std::unique_ptr<JobBase>& job, JobLane* lane);
  bool submit_to_pool(std::unique_ptr<JobBase>& job);

  Options options_;
  std::unique_ptr<asio::io_context, void (*)(asio::io_context*)> io_{nullptr, nullptr};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  struct WorkerCount;
  std::shared_ptr<WorkerCount> running_workers_;
  bool workers_left_running_ = false;  // by the exit stop
  std::shared_ptr<BlockingPool> blocking_;
  std::mutex stopping_;  // held by a stop (shut-down or exit stop) while it runs
  mutable std::shared_mutex stop_mutex_;
  bool stopped_ = false;    // by either stop: no more work is taken
  bool shut_down_ = false;  // by `shutdown()`
  std::shared_ptr<detail::SchedulerLife> life_ = std::make_shared<detail::SchedulerLife>();
  friend std::shared_ptr<detail::SchedulerLife> detail::current_scheduler_life();
};

// Ends the workers of every live runtime of this module when the process
// exits, before the exit handlers destroy static objects and libraries'
// global state that handlers in progress still use. Called once per thread
// that may call exit (repeat calls do nothing more): on the process's main
// thread it takes effect as the first step of exit (a thread-local
// destructor runs before any exit handler); from any thread it also
// registers an exit handler, which runs later but before the handlers
// registered before it (such as the library clean-ups initialised first).
// A worker is waited for at most `kExitStopBound` in all; blocking jobs
// still running are left to end with the process, their runtimes'
// cancellation flags raised, and those still queued are dropped (their
// handles report Cancelled). A runtime's `shutdown()` after the exit stop
// still withdraws the waits of its tasks.
inline constexpr std::chrono::milliseconds kExitStopBound{2000};
void stop_runtimes_at_exit();

// Waits `d` inside a task.
Task<void> sleep(std::chrono::steady_clock::duration d);

// Runs `task` under a deadline: its value, or Elapsed when `d` passes first (the
// task is then cancelled at its current suspension point).
template <typename T>
Task<std::expected<T, Elapsed>> timeout(std::chrono::steady_clock::duration d, Task<T> task);

}  // namespace base::rt

#include "base/runtime_timeout.hpp"
