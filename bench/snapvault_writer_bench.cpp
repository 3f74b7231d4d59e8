// One snapshot write of a worktree, timed, with the peak resident set.
//   snapvault_writer_bench MODE WORKTREE STORE [PENDING_LIST]
// MODE is "startup" (a start-up snapshot into STORE/repo, a bare repository
// the caller made, with blobs in the shared store STORE/shared), "full" (a full-scan snapshot over
// the index a previous run left in STORE) or "incremental" (the paths of
// PENDING_LIST, one a line, relative to WORKTREE). The worktree's own git
// objects and index serve as a reuse source when it has them.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "snapvault/engine/snapshot_writer.hpp"

namespace {

namespace fs = std::filesystem;

// Peak resident set of this process so far, in KiB.
long peak_rss_kib() {
  struct rusage usage {};
  return ::getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : -1;
}

int run(const std::string& mode, const fs::path& worktree, const fs::path& store, const char* pending_list) {
  const fs::path repo_dir = store / "repo", shared = store / "shared/objects";
  fs::create_directories(shared / "pack");
  auto repo = snapvault::ShadowRepo::open(repo_dir);
  if (!repo) {
    std::fprintf(stderr, "shadow repository: %s\n", repo.error().message().c_str());
    return 1;
  }
  const bool has_git = fs::is_directory(worktree / ".git");
  if (has_git) repo->add_external_source(worktree / ".git/objects", 0);
  repo->add_external_source(shared, 0);
  auto index = snapvault::SecondaryIndex::open(repo_dir / "secondary-index");
  if (!index) {
    std::fprintf(stderr, "secondary index: %s\n", index.error().message().c_str());
    return 1;
  }
  snapvault::SnapshotIgnoreConfig ignore;
  snapvault::WriterContext context{worktree,
                                   *index,
                                   *repo,
                                   {},
                                   has_git ? std::optional<fs::path>(worktree / ".git/index") : std::nullopt,
                                   shared,
                                   snapvault::ignore::walk::build_root_matcher(worktree, ignore),
                                   ignore,
                                   std::string(snapvault::kSnapshotRefPrefix),
                                   {},
                                   std::nullopt};
  std::vector<std::string> pending;
  if (pending_list != nullptr) {
    std::ifstream in(pending_list);
    for (std::string line; std::getline(in, line);) pending.push_back(line);
  }
  const snapvault::PlanMode plan_mode = mode == "startup" ? snapvault::PlanMode::startup()
                                        : mode == "full"  ? snapvault::PlanMode::full()
                                                          : snapvault::PlanMode::incremental(pending);
  const auto start = std::chrono::steady_clock::now();
  auto made = snapvault::SnapshotWriter::write(context, plan_mode, mode == "startup", snapvault::SnapshotOptions{});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!made) {
    std::fprintf(stderr, "write: %s\n", made.error().message().c_str());
    return 1;
  }
  std::printf("%s seconds=%.3f reused=%llu written=%llu skipped=%llu bytes=%llu removed=%llu peak_rss_mib=%.1f tree=%s\n",
              mode.c_str(), seconds, static_cast<unsigned long long>(made->blobs_reused),
              static_cast<unsigned long long>(made->blobs_written), static_cast<unsigned long long>(made->blobs_skipped),
              static_cast<unsigned long long>(made->bytes_written), static_cast<unsigned long long>(made->paths_removed),
              static_cast<double>(peak_rss_kib()) / 1024.0, made->tree_id.hex().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool known = mode == "startup" || mode == "full" || mode == "incremental";
  if (!known || argc < 4 || argc > 5 || (mode == "incremental") != (argc == 5)) {
    std::fprintf(stderr, "usage: see the comment at the top of snapvault_writer_bench.cpp\n");
    return 2;
  }
  return run(mode, argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
}
