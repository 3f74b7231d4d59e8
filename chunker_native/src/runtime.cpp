#include "runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace chunker {

struct Runtime::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable blocking_ready;
  std::deque<Task> tasks;
  std::deque<std::pair<Task, Task>> blocking;  // job, what to do if dropped
  size_t blocking_threads = 0;
  size_t blocking_idle = 0;
  size_t max_blocking = 512;
  bool stopping = false;
  std::atomic<uint64_t> task_ids{1};
};

namespace {

// Idle blocking threads end after this long without work.
constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);

void worker_loop(std::shared_ptr<Runtime::State> state) {
  for (;;) {
    Runtime::Task task;
    {
      std::unique_lock lock(state->mutex);
      state->work_ready.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
      if (state->stopping) return;
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    // A task body must not take the thread down with it.
    try {
      task();
    } catch (...) {
    }
  }
}

void blocking_loop(std::shared_ptr<Runtime::State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->blocking_idle;
    bool woke = state->blocking_ready.wait_for(lock, kBlockingKeepAlive,
                                               [&] { return state->stopping || !state->blocking.empty(); });
    --state->blocking_idle;
    if (state->stopping || !woke) {
      --state->blocking_threads;
      return;
    }
    auto job = std::move(state->blocking.front().first);
    state->blocking.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
    }
    job = nullptr;
    lock.lock();
  }
}

}  // namespace

std::shared_ptr<Runtime> Runtime::create(Options options) {
  auto state = std::make_shared<State>();
  state->max_blocking = options.max_blocking == 0 ? 1 : options.max_blocking;
  size_t workers = options.workers;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  try {
    for (size_t i = 0; i < workers; ++i) std::thread(worker_loop, state).detach();
  } catch (...) {
    // Workers already started would otherwise wait forever on a runtime nobody owns.
    {
      std::lock_guard lock(state->mutex);
      state->stopping = true;
    }
    state->work_ready.notify_all();
    throw;
  }
  return std::shared_ptr<Runtime>(new Runtime(std::move(state)));
}

Runtime::~Runtime() { shutdown_in_background(); }

bool Runtime::spawn_on(const std::shared_ptr<State>& state, Task task) {
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return false;
    state->tasks.push_back(std::move(task));
  }
  state->work_ready.notify_one();
  return true;
}

bool Runtime::spawn(Task task) { return spawn_on(state_, std::move(task)); }

void Runtime::run_blocking(Task job, Task dropped) {
  std::deque<std::pair<Task, Task>> stranded;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) {
      stranded.emplace_back(std::move(job), std::move(dropped));
    } else {
      state_->blocking.emplace_back(std::move(job), std::move(dropped));
      if (state_->blocking_idle < state_->blocking.size() && state_->blocking_threads < state_->max_blocking) {
        ++state_->blocking_threads;
        try {
          std::thread(blocking_loop, state_).detach();
        } catch (...) {
          // No thread could be started (the process is out of threads or
          // memory). A running blocking thread will get to the queue; with
          // none, nothing ever would, so the queued jobs are dropped now.
          --state_->blocking_threads;
          if (state_->blocking_threads == 0) stranded.swap(state_->blocking);
        }
      }
      state_->blocking_ready.notify_one();
    }
  }
  for (auto& entry : stranded) entry.second();
}

uint64_t Runtime::next_task_id() { return state_->task_ids.fetch_add(1); }

void Runtime::shutdown_in_background() {
  std::deque<Task> tasks;
  std::deque<std::pair<Task, Task>> blocking;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    tasks.swap(state_->tasks);
    blocking.swap(state_->blocking);
  }
  state_->work_ready.notify_all();
  state_->blocking_ready.notify_all();
  // Dropped work is destroyed here, outside the lock; nothing runs it.
}

bool Runtime::is_shut_down() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopping;
}

std::string describe_panic(uint64_t task_id, std::exception_ptr error) {
  std::string head = "task " + std::to_string(task_id) + " panicked";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return head + " with message \"" + e.what() + "\"";
  } catch (...) {
  }
  return head;
}

}  // namespace chunker
