#include "runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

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
  // Polled by running work through std::atomic_ref; raised on shutdown.
  alignas(std::atomic_ref<size_t>::required_alignment) size_t cancelled = 0;
  // Every thread is owned here until it is joined or detached by a shutdown.
  std::vector<std::thread> workers;
  std::map<std::thread::id, std::thread> blocking_running;
  // Blocking threads that ended on their own (idle), still to be joined.
  std::vector<std::thread> blocking_ended;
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
      // An idle thread hands its own handle over to be joined later; after a
      // shutdown, the shutdown owns it.
      if (!state->stopping) {
        auto self = state->blocking_running.find(std::this_thread::get_id());
        if (self != state->blocking_running.end()) {
          state->blocking_ended.push_back(std::move(self->second));
          state->blocking_running.erase(self);
        }
      }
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
  auto runtime = std::shared_ptr<Runtime>(new Runtime(state));
  // On a failed start the runtime is destroyed, which stops the workers already started.
  std::lock_guard lock(state->mutex);
  for (size_t i = 0; i < workers; ++i) state->workers.emplace_back(worker_loop, state);
  return runtime;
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
          std::thread thread(blocking_loop, state_);
          auto id = thread.get_id();
          state_->blocking_running.emplace(id, std::move(thread));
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
  reap_ended_blocking_threads();
}

void Runtime::reap_ended_blocking_threads() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(state_->mutex);
    ended.swap(state_->blocking_ended);
  }
  for (auto& thread : ended) thread.join();
}

uint64_t Runtime::next_task_id() { return state_->task_ids.fetch_add(1); }

std::vector<std::thread> Runtime::stop() {
  std::deque<Task> tasks;
  std::deque<std::pair<Task, Task>> blocking;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    std::atomic_ref<size_t>(state_->cancelled).store(1);
    tasks.swap(state_->tasks);
    blocking.swap(state_->blocking);
    threads.swap(state_->workers);
    for (auto& [id, thread] : state_->blocking_running) threads.push_back(std::move(thread));
    state_->blocking_running.clear();
    for (auto& thread : state_->blocking_ended) threads.push_back(std::move(thread));
    state_->blocking_ended.clear();
  }
  state_->work_ready.notify_all();
  state_->blocking_ready.notify_all();
  // Dropped work is destroyed here, outside the lock; nothing runs it.
  return threads;
}

void Runtime::shutdown_in_background() {
  for (auto& thread : stop()) thread.detach();
}

void Runtime::shutdown_and_join() {
  for (auto& thread : stop()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // misuse from one of our own threads: never wait for ourselves
    } else {
      thread.join();
    }
  }
}

const size_t* Runtime::cancellation_flag() const { return &state_->cancelled; }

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
