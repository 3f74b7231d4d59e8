// Runs one blocking job on a thread of its own and waits for it under a
// deadline. The deadline does not stop the job: a job that outlives it runs
// to its end and its result is dropped. An exception thrown by the job is a
// task failure, never an escape from the thread.
//
// Thread safety: call from any thread; the job's inputs must be moved or
// shared into it, since it may outlive the caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace varno {

struct TaskFailure {
  std::string message;
};
struct DeadlinePassed {};

template <typename T>
using BlockingOutcome = std::variant<T, TaskFailure, DeadlinePassed>;

template <typename T>
BlockingOutcome<T> run_blocking_with_deadline(std::function<T()> job, std::chrono::steady_clock::duration limit) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::variant<T, TaskFailure>> result;
  };
  auto shared = std::make_shared<Shared>();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    std::thread([shared, job = std::move(job)]() mutable {
      std::variant<T, TaskFailure> result{TaskFailure{}};
      try {
        result.template emplace<0>(job());
      } catch (const std::exception& error) {
        result = TaskFailure{std::string("blocking task failed: ") + error.what()};
      } catch (...) {
        result = TaskFailure{"blocking task failed"};
      }
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      shared->done.notify_all();
    }).detach();
  } catch (const std::exception& error) {
    return TaskFailure{std::string("blocking task could not start: ") + error.what()};
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_until(lock, deadline, [&] { return shared->result.has_value(); })) return DeadlinePassed{};
  if (auto* value = std::get_if<0>(&*shared->result)) return std::move(*value);
  return std::get<1>(std::move(*shared->result));
}

}  // namespace varno
