// The snapshot store's size walk and the file watcher's recursive set-up.
//
//   codebase_snapshot_watch_bench size DIR    print the bytes of DIR's regular files and the ms taken
//   codebase_snapshot_watch_bench watch DIR   print the ms until DIR is watched recursively
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codebase_snapshot_budget/storage_probe.hpp"
#include "codebase_snapshot_watch/inotify_watcher.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "codebase_snapshot_watch_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: codebase_snapshot_watch_bench size|watch DIR");
  const std::string mode = argv[1], dir = argv[2];
  const auto start = std::chrono::steady_clock::now();
  if (mode == "size") {
    auto size = codebase_snapshot_budget::directory_size(dir);
    if (!size) fail(size.error().message());
    std::printf("bytes=%llu ms=%.1f\n", static_cast<unsigned long long>(*size), ms_since(start));
  } else if (mode == "watch") {
    auto watcher = codebase_snapshot_watch::InotifyWatcher::create([](auto) {});
    if (!watcher) fail(watcher.error().message());
    if (auto watched = (*watcher)->watch(dir); !watched) fail(watched.error().message());
    std::printf("ms=%.1f\n", ms_since(start));
  } else {
    fail("unknown mode " + mode);
  }
  return 0;
}
