// Index build benchmarks (run with bench/varno_build_bench.sh).
//
//   varno_build_bench build  REPO CACHE THREADS
//       full build of REPO's HEAD into CACHE within the in-process build's
//       memory limit, as the editor builds: wall time, peak RSS, size
//   varno_build_bench update REPO CACHE THREADS N
//       overlay update of N worktree files over the index of HEAD in CACHE
//   varno_build_bench reset  REPO CACHE THREADS COMMIT...
//       reset of the index of HEAD (bare mode) to each COMMIT and back
//
// Prints one JSON object per measurement.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ngram_index/disk_index.hpp"
#include "index_build/index_builder.hpp"
#include "index_build/index_controller.hpp"
#include "ngram_index/index_dir.hpp"
#include "overlay_index/memory_index.hpp"
#include "overlay_index/reset.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Peak RSS so far, from /proc (0 when unreadable): taken before writing, it
// tells the in-memory map's peak from the writer's.
long high_water_mb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(status);
  return kb / 1024;
}

std::uintmax_t dir_size(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

std::optional<varno::git::Oid> head_of(git_repository& repo) {
  git_oid id;
  if (git_reference_name_to_id(&id, &repo, "HEAD") != 0) return std::nullopt;
  return varno::git::Oid::from_git(id);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "varno_build_bench: %s\n", what.c_str());
  return 1;
}

varno::DiskIndexPtr open_head_index(const fs::path& cache, const varno::git::Oid& head) {
  auto opened = varno::deserialize_disk_index(varno::DiskIndexPath(cache, head.bytes));
  if (!opened) {
    std::fprintf(stderr, "varno_build_bench: %s\n", opened.error().to_string().c_str());
    return nullptr;
  }
  return std::move(*opened);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return fail("usage: build|update|reset REPO CACHE THREADS ...");
  const std::string mode = argv[1];
  const fs::path repo_path = argv[2];
  const fs::path cache = argv[3];
  const std::size_t threads = std::stoul(argv[4]);

  auto repo = varno::git::open_repository(repo_path);
  if (!repo) return fail(repo.error().message());
  auto head = head_of(**repo);
  if (!head) return fail("no HEAD");
  varno::IndexWorkerPool pool(threads);

  if (mode == "build") {
    const auto start = Clock::now();
    varno::IndexBuilder builder(*head, varno::make_sparse_freq_hasher(), false);
    if (auto bounded = varno::bound_build_memory(builder, cache, repo_path, *head, threads); !bounded)
      return fail(bounded.error().to_string());
    auto count = builder.build_with_git(**repo, varno::accept_all_files(), pool);
    if (!count) return fail(count.error().message());
    const double read_s = seconds_since(start);
    const long read_rss_mb = high_water_mb();
    const std::size_t documents = builder.documents().size();
    auto written = std::move(builder).serialize(cache, 1);
    if (!written) return fail(written.error().to_string());
    const double total_s = seconds_since(start);
    std::printf(
        "{\"mode\":\"build\",\"threads\":%zu,\"files\":%zu,\"documents\":%zu,\"read_s\":%.2f,\"read_peak_rss_mb\":%ld,"
        "\"wall_s\":%.2f,\"peak_rss_mb\":%ld,\"index_mb\":%.1f}\n",
        threads, *count, documents, read_s, read_rss_mb, total_s, peak_rss_mb(),
        static_cast<double>(dir_size(written->index_dir())) / 1e6);
    return 0;
  }

  auto base = open_head_index(cache, *head);
  if (!base) return 1;

  if (mode == "update" && argc >= 6) {
    const std::size_t n = std::stoul(argv[5]);
    varno::PendingMap pending;
    for (varno::DocId doc = 0; doc < base->document_count() && pending.size() < n; doc += 7)
      if (auto path = base->document_path(doc)) pending.emplace(std::string(*path), varno::FileEvent{varno::FileEventKind::Modified, true});
    varno::Index index(repo_path, std::move(base), std::nullopt);
    const auto start = Clock::now();
    auto added = index.update(pending, pool, std::nullopt);
    if (!added) return fail(added.error().message());
    std::printf("{\"mode\":\"update\",\"threads\":%zu,\"pending\":%zu,\"added\":%zu,\"wall_ms\":%.1f}\n", threads,
                pending.size(), *added, seconds_since(start) * 1000);
    return 0;
  }

  if (mode == "reset") {
    varno::Index index(repo_path, std::move(base), std::nullopt);
    index.set_bare_head(*head);
    for (int i = 5; i < argc; ++i) {
      auto target = varno::git::Oid::from_hex(argv[i]);
      if (!target) return fail(std::string("bad commit ") + argv[i]);
      const auto start = Clock::now();
      auto added = varno::reset_to_commit(index, **repo, *target, pool, std::nullopt);
      if (!added) return fail(added.error().message());
      const double ms = seconds_since(start) * 1000;
      std::printf("{\"mode\":\"reset\",\"threads\":%zu,\"commit\":\"%s\",\"added\":%zu,\"wall_ms\":%.1f}\n", threads,
                  argv[i], *added, ms);
      auto back = varno::reset_to_commit(index, **repo, *head, pool, std::nullopt);
      if (!back) return fail(back.error().message());
      index.set_bare_head(*head);
    }
    return 0;
  }
  return fail("unknown mode " + mode);
}
