#include "index_build/index_worker_pool.hpp"

#include <sched.h>

namespace varno {

std::size_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

IndexWorkerPool::IndexWorkerPool(std::optional<std::size_t> threads)
    : threads_(threads && *threads > 0 ? *threads : available_parallelism()),
      arena_(static_cast<int>(threads_)) {}

BuildFileFilter accept_all_files() {
  return [](std::string_view) { return true; };
}

}  // namespace varno
