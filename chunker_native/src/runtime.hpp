#pragma once
// The module's asynchronous runtime: a fixed set of worker threads for task
// bodies (one per processor) and a blocking pool, grown on demand up to 512
// threads, for work that may hold a thread for long (tree-sitter parses).
//
// Thread safety: every member may be called from any thread, except
// `shutdown_and_join`, which must not run on one of the runtime's own threads.
// After either shutdown new tasks are dropped, queued ones are dropped unrun
// and the cancellation flag is raised. `shutdown_in_background` does not wait
// for running ones; `shutdown_and_join` returns only once every thread of the
// runtime has ended, so that the code they run may be unloaded after it.
#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace chunker {

// Thrown by code that fails with a fixed text; other exceptions are treated
// as panics without a constant message.
struct StaticPanic : std::exception {
  explicit StaticPanic(const char* text) : text(text) {}
  const char* what() const noexcept override { return text; }
  const char* text;
};

class Runtime {
 public:
  using Task = std::move_only_function<void()>;

  struct Options {
    size_t workers = 0;  // 0: one per available processor
    size_t max_blocking = 512;
  };
  static std::shared_ptr<Runtime> create(Options options);
  static std::shared_ptr<Runtime> create() { return create(Options{}); }
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues a task on the workers; false once the runtime is shut down.
  bool spawn(Task task);

  // Runs `work` on the blocking pool, then `then` on a worker with its
  // result, or with the description of why the task gave none (it threw, or
  // was dropped by shutdown): "task 7 panicked with message \"...\"".
  template <class R>
  void spawn_blocking(std::move_only_function<R()> work,
                      std::move_only_function<void(std::expected<R, std::string>)> then);

  void shutdown_in_background();
  // Shuts down and waits for every thread: a running task is waited for, so
  // long work should poll `cancellation_flag` to end early.
  void shutdown_and_join();
  bool is_shut_down() const;

  // Non-zero once the runtime shuts down; read with an atomic load, in the
  // form tree-sitter polls during a parse. Valid while the runtime or any of
  // its threads lives.
  const size_t* cancellation_flag() const;

  struct State;

 private:
  explicit Runtime(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static bool spawn_on(const std::shared_ptr<State>& state, Task task);
  // Runs `job` on a blocking thread; `dropped` instead if never started.
  void run_blocking(Task job, Task dropped);
  uint64_t next_task_id();
  // Joins blocking threads that ended while idle.
  void reap_ended_blocking_threads();
  // Stops the runtime and hands over every thread it owned.
  std::vector<std::thread> stop();

  std::shared_ptr<State> state_;
};

// The panic description of a blocking task that threw (the current exception).
std::string describe_panic(uint64_t task_id, std::exception_ptr error);

template <class R>
void Runtime::spawn_blocking(std::move_only_function<R()> work,
                             std::move_only_function<void(std::expected<R, std::string>)> then) {
  struct Join {
    std::move_only_function<R()> work;
    std::move_only_function<void(std::expected<R, std::string>)> then;
    uint64_t id;
  };
  auto join = std::make_shared<Join>(Join{std::move(work), std::move(then), next_task_id()});
  std::weak_ptr<State> weak = state_;
  auto finish = [this_state = weak, join](std::expected<R, std::string> outcome) mutable {
    auto state = this_state.lock();
    if (!state) return;
    spawn_on(state, [join, outcome = std::move(outcome)]() mutable { join->then(std::move(outcome)); });
  };
  run_blocking(
      [join, finish]() mutable {
        std::expected<R, std::string> outcome = std::unexpected(std::string());
        try {
          outcome = join->work();
        } catch (...) {
          outcome = std::unexpected(describe_panic(join->id, std::current_exception()));
        }
        finish(std::move(outcome));
      },
      [join, finish]() mutable {
        finish(std::unexpected("task " + std::to_string(join->id) + " was cancelled"));
      });
}

}  // namespace chunker
