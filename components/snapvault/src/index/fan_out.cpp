#include "snapvault/index/fan_out.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "base/runtime.hpp"

namespace snapvault::fan_out {

Result<void> run_chunks(std::size_t items, const IgnoreContext& context,
                        const std::function<void(IgnoreStack&, std::size_t, std::size_t)>& chunk, Options options) {
  const std::size_t chunks = (items + kChunkSize - 1) / kChunkSize;
  const auto range = [&](std::size_t i) {
    const std::size_t start = i * kChunkSize;
    return std::pair{start, std::min(kChunkSize, items - start)};
  };
  if (chunks < 2) {
    IgnoreStack stack(context);
    for (std::size_t i = 0; i < chunks; ++i) {
      auto [start, count] = range(i);
      chunk(stack, start, count);
    }
    return {};
  }

  const std::size_t cap = options.max_workers != 0 ? options.max_workers : base::rt::available_parallelism();
  const std::size_t workers = std::clamp<std::size_t>(cap, 1, chunks);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_mutex;
  std::exception_ptr failure;

  const auto work = [&] {
    try {
      IgnoreStack stack(context);
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= chunks) break;
        auto [start, count] = range(i);
        chunk(stack, start, count);
      }
    } catch (...) {
      stop.store(true);
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };

  std::vector<std::thread> threads;
  std::optional<IoError> spawn_error;
  try {
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(work);
  } catch (const std::system_error& e) {
    stop.store(true);
    spawn_error = IoError::os(e.code().value());
  } catch (...) {
    stop.store(true);
    spawn_error = IoError::custom(IoErrorKind::Other, "failed to start a comparison worker");
  }
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  if (spawn_error) return std::unexpected(*spawn_error);
  return {};
}

}  // namespace snapvault::fan_out
