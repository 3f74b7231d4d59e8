#include "varnoctl/varnoctl_build.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>

#include "base/utf8.hpp"
#include "ngram_index/disk_index.hpp"
#include "git_access/repo_access.hpp"
#include "index_build/spill_build.hpp"
#include "git_access/worktree_status.hpp"
#include "base/duration.hpp"
#include "git_access/repository_info.hpp"

namespace varno::varnoctl {

namespace fs = std::filesystem;

namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::uint64_t total_ram() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    std::uint64_t kb = 0;
    bool digits = false;
    for (char c : line.substr(9)) {
      if (c >= '0' && c <= '9') {
        kb = saturating_add(saturating_mul(kb, 10), static_cast<std::uint64_t>(c - '0'));
        digits = true;
      } else if (digits) {
        break;
      }
    }
    return saturating_mul(kb, 1024);
  }
  return 0;
}

std::optional<std::uint64_t> free_space(const fs::path& dir) {
  const std::string text = dir.string();
  if (text.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs info;
  if (::statvfs(text.c_str(), &info) != 0) return std::nullopt;
  return saturating_mul(info.f_bavail, info.f_frsize);
}

std::optional<std::uint64_t> files_size(git_repository& repository) {
  const auto index = git::GitIndex::open(repository);
  if (!index) return std::nullopt;
  std::uint64_t total = 0;
  for (const auto& entry : index->entries()) {
    if (entry.skip_worktree) return std::nullopt;
    if (entry.file_size <= git::MAX_FILE_LEN) total += entry.file_size;
  }
  return total;
}

std::expected<CommitSha, std::string> resolve_commit(const BuildOptions& options, const fs::path& worktree) {
  git::ensure_git_library();
  if (options.commit) {
    auto id = git::Oid::from_hex(*options.commit);
    if (!id)
      return std::unexpected(fmt::format("invalid commit id '{}': expected 40 hexadecimal digits", *options.commit));
    return id->bytes;
  }
  auto repository = git::open_repository_searching_up(worktree);
  if (!repository) return std::unexpected(repository.error().text);
  auto head = git::resolve_head(**repository);
  if (!head) return std::unexpected(head.error().text);
  return head->bytes;
}

}  // namespace


std::uint64_t default_memory_limit_mb(const MemoryFacts& facts) {
  constexpr std::uint64_t kCap = 512 * kMegabyte;
  constexpr std::uint64_t kFloor = kMinMemoryLimitMb * kMegabyte;
  std::uint64_t limit = facts.ram / 4;
  const bool room = facts.files_size && facts.free_space &&
                    *facts.free_space >= saturating_add(saturating_mul(*facts.files_size, 5) / 2, 1024 * kMegabyte);
  if (!facts.free_space || room) limit = std::min(limit, kCap);
  if (limit <= kFloor) limit = kFloor;
  return std::max(limit / kMegabyte, kMinMemoryLimitMb);
}

std::string default_limit_message(std::uint64_t limit_mb, const MemoryFacts& facts) {
  const std::string size = facts.files_size ? fmt::format("{}MB", *facts.files_size / kMegabyte) : "unknown size";
  const std::string space = facts.free_space ? fmt::format("{}MB", *facts.free_space / kMegabyte) : "unknown space";
  return fmt::format("Default memory limit {}MB: {} of files to index, {} free on the cache disk", limit_mb, size,
                     space);
}

MemoryFacts probe_memory_facts(const fs::path& cache_dir, git_repository& repository) {
  return MemoryFacts{total_ram(), files_size(repository), free_space(cache_dir)};
}

BuildLock acquire_build_lock(const fs::path& cache_dir, const Notice& notice) {
  const fs::path path = cache_dir / "build.lock";
  const auto warn = [&](const base::LockFileError& error) {
    notice(fmt::format("Warning: could not lock the index cache at {} ({}); building without waiting for other builds",
                       cache_dir.string(), std::strerror(error.error_number)));
    return std::nullopt;
  };
  auto tried = base::LockFile::try_acquire(path);
  if (!tried) return warn(tried.error());
  if (*tried) return std::move(*tried);
  notice(fmt::format("Waiting for another varnoctl build on {} to finish", cache_dir.string()));
  auto waited = base::LockFile::acquire(path);
  if (!waited) return warn(waited.error());
  return std::move(*waited);
}

std::optional<std::pair<std::uint64_t, DiskIndexPath>> find_existing_index(const fs::path& cache_dir,
                                                                           const CommitSha& commit) {
  DiskIndexPath path(cache_dir, commit);
  if (!path.stat_complete_index()) return std::nullopt;
  auto index = deserialize_disk_index(path);
  if (!index) return std::nullopt;
  return std::pair<std::uint64_t, DiskIndexPath>((*index)->document_count(), std::move(path));
}

std::expected<BuildOutcome, std::string> run_build(const BuildOptions& options, const Notice& notice) {
  std::error_code ec;
  const fs::path worktree = fs::canonical(options.worktree, ec);
  if (ec)
    return std::unexpected(fmt::format("failed to resolve the worktree {}: {}", options.worktree.string(), ec.message()));

  fs::path cache_dir;
  if (options.cache_path) {
    cache_dir = *options.cache_path;
  } else {
    auto dir = git::index_cache_dir(worktree);
    if (!dir) return std::unexpected(dir.error().text);
    cache_dir = std::move(*dir);
  }

  auto commit = resolve_commit(options, worktree);
  if (!commit) return std::unexpected(std::move(commit.error()));

  if (auto existing = find_existing_index(cache_dir, *commit)) {
    notice(fmt::format("Index for commit {} already exists; nothing to build", to_hex(*commit)));
    return BuildOutcome{existing->first, std::move(existing->second)};
  }

  const auto lock_started = std::chrono::steady_clock::now();
  BuildLock lock = acquire_build_lock(cache_dir, notice);
  if (auto existing = find_existing_index(cache_dir, *commit)) {
    const auto waited = std::max(std::chrono::steady_clock::now() - lock_started, std::chrono::steady_clock::duration{});
    notice(fmt::format("Index for commit {} was built by another process while waiting {}; reusing it",
                       to_hex(*commit), base::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(waited))));
    return BuildOutcome{existing->first, std::move(existing->second)};
  }

  const auto filter = ignore::build_file_filter(options.filter.value_or(ignore::FileFilter::NoFilter));
  tbb::task_arena pool;
  pool.initialize();

  auto repository = git::open_repository(worktree);
  if (!repository) return std::unexpected(repository.error().text);

  std::uint64_t limit_mb;
  if (options.memory_limit) {
    limit_mb = *options.memory_limit;
  } else {
    const MemoryFacts facts = probe_memory_facts(cache_dir, **repository);
    limit_mb = default_memory_limit_mb(facts);
    notice(default_limit_message(limit_mb, facts));
  }

  // The limit bounds the whole process: the store gets its share, and the
  // pack-file maps theirs.
  const SpillBudget budget =
      spill_budget(saturating_mul(std::max(limit_mb, kMinMemoryLimitMb), kMegabyte),
                   static_cast<std::size_t>(pool.max_concurrency()));
  git::limit_pack_maps(budget.pack_window, budget.pack_mapped_limit);
  auto store = SpillableIndex::create(cache_dir, budget.store_limit, make_sparse_freq_hasher(),
                                      SpillBuildContext{worktree, *commit});
  // A given cache directory is used as it stands, so a missing one fails
  // here: the reply names it.
  if (!store)
    return std::unexpected(
        fmt::format("failed to create the spill directory in {}: {}", cache_dir.string(), store.error().message()));

  const std::uint64_t effective_mb = std::max(limit_mb, kMinMemoryLimitMb);
  if (limit_mb < kMinMemoryLimitMb)
    notice(fmt::format("Warning: memory limit {}MB is below minimum ({}MB), using {}MB instead", limit_mb,
                       kMinMemoryLimitMb, effective_mb));
  notice(fmt::format("Using memory-bounded indexing with {}MB limit (spill dir: {})", effective_mb,
                     (*store)->spill_dir().string()));

  git::Oid commit_id;
  commit_id.bytes = *commit;
  auto built = build_spilling_index(std::move(*store), **repository, worktree, commit_id, cache_dir, *filter, pool);
  repository->reset();
  pool.terminate();
  lock.reset();
  if (!built) return std::unexpected(built.error().message());
  if (!base::is_valid_utf8(built->index.index_dir().string()))
    return std::unexpected("the index directory is not valid UTF-8: " + built->index.index_dir().string());
  return BuildOutcome{built->accepted, std::move(built->index)};
}

BuildReply make_reply(const std::expected<BuildOutcome, std::string>& outcome) {
  BuildReply reply;
  if (outcome) {
    reply.success.emplace(outcome->count, outcome->index.index_dir().string());
  } else {
    reply.error = outcome.error();
  }
  return reply;
}

}  // namespace varno::varnoctl
