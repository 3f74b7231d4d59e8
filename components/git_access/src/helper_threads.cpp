#include "helper_threads.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "base/runtime.hpp"

namespace varno::git::detail {

namespace {

std::atomic<int>& free_helpers() {
  // Never destroyed: a call may still end on a thread while the process
  // exits.
  static auto* free = new std::atomic<int>(
      static_cast<int>(std::max<std::size_t>(base::rt::available_parallelism(), 1) - 1));
  return *free;
}

}  // namespace

int take_helpers(int wanted) {
  auto& free = free_helpers();
  int now = free.load();
  int got = 0;
  do {
    got = std::min(wanted, now);
    if (got <= 0) return 0;
  } while (!free.compare_exchange_weak(now, now - got));
  return got;
}

void give_helpers(int count) { free_helpers().fetch_add(count); }

}  // namespace varno::git::detail
