// Secondary-index speed.
//   snapvault_status_bench open INDEX
//       opens INDEX (a git index file) as the secondary index.
//   snapvault_status_bench status ROOT INDEX
//       opens INDEX, compares it with the worktree ROOT (parallel_diff) while
//       walking ROOT for files it lacks (join_walkers), as a full scan does;
//       git ignores on.
#include <chrono>
#include <cstdio>
#include <string>

#include "snapvault/ignore/walk.hpp"
#include "snapvault/index/parallel_diff.hpp"
#include "snapvault/index/secondary.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int open_only(const char* path) {
  const auto start = std::chrono::steady_clock::now();
  auto index = snapvault::SecondaryIndex::open(path);
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().message().c_str());
    return 1;
  }
  std::printf("open entries=%zu seconds=%.3f\n", index->size(), seconds_since(start));
  return 0;
}

int status(const char* root, const char* path) {
  const auto start = std::chrono::steady_clock::now();
  auto index = snapvault::SecondaryIndex::open(path);
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().message().c_str());
    return 1;
  }
  const double opened = seconds_since(start);
  snapvault::SnapshotIgnoreConfig config{{}, true};
  const snapvault::IgnoreContext context{root, config, snapvault::ignore::walk::build_root_matcher(root, config)};
  auto scan = snapvault::index::secondary::diff::full_scan(index->view(), context);
  const double scanned = seconds_since(start);
  if (!scan) return 1;
  std::printf("status entries=%zu changed=%zu added=%zu open=%.3f scan=%.3f seconds=%.3f\n", index->size(),
              scan->changed.size(), scan->added.size(), opened, scanned - opened, scanned);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "open" && argc == 3) return open_only(argv[2]);
  if (mode == "status" && argc == 4) return status(argv[2], argv[3]);
  std::fprintf(stderr, "usage: snapvault_status_bench open INDEX | status ROOT INDEX\n");
  return 2;
}
