// The `build` run of the index build tool: worktree, cache directory and
// commit resolution, reuse of an index already on disk, the cache's build
// lock, the memory limit, and the hand-over to the memory-bounded build.
//
// Progress and warnings go to the notice callback, one line each (the tool
// writes them to standard error). The run's result becomes the one JSON
// reply; a failure is a message, not an exit status.
//
// Thread safety: `run_build` runs on the calling thread (the build spreads
// over a pool of its own); the other functions are pure or touch only their
// arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/lock_file.hpp"
#include "index_build/build_reply.hpp"
#include "git_access/git_repository.hpp"
#include "ngram_index/index_dir.hpp"
#include "varnoctl/varnoctl_command.hpp"

namespace varno::varnoctl {

using Notice = std::function<void(std::string_view line)>;

inline constexpr std::uint64_t kMegabyte = 1024 * 1024;
inline constexpr std::uint64_t kMinMemoryLimitMb = 64;

// What the default memory limit is computed from.
struct MemoryFacts {
  std::uint64_t ram = 0;                   // bytes; 0 when unknown
  std::optional<std::uint64_t> files_size;  // bytes of the files to index
  std::optional<std::uint64_t> free_space;  // bytes free on the cache disk
};

// A quarter of RAM; capped at 512 MB when the disk has room for the spill
// (or its free space is unknown); at least 64 MB.
std::uint64_t default_memory_limit_mb(const MemoryFacts& facts);
std::string default_limit_message(std::uint64_t limit_mb, const MemoryFacts& facts);

// Reads RAM (/proc/meminfo), the cache disk's free space (statvfs) and the
// size of the files in the repository's git index.
MemoryFacts probe_memory_facts(const std::filesystem::path& cache_dir, git_repository& repository);

// The exclusive lock on <cache>/build.lock, released on destruction; empty
// when the lock could not be taken (the build goes on without it).
using BuildLock = std::optional<base::LockFile>;

// Tries the lock; when another process holds it, says so and waits without
// a time limit. Any other failure is a warning and an empty lock.
BuildLock acquire_build_lock(const std::filesystem::path& cache_dir, const Notice& notice);

// The index of `commit` in `cache_dir` when complete and openable, with its
// document count.
std::optional<std::pair<std::uint64_t, DiskIndexPath>> find_existing_index(const std::filesystem::path& cache_dir,
                                                                           const CommitSha& commit);

struct BuildOutcome {
  std::uint64_t count = 0;
  DiskIndexPath index;
};

// The whole run. The build lock is released before this returns.
std::expected<BuildOutcome, std::string> run_build(const BuildOptions& options, const Notice& notice);

BuildReply make_reply(const std::expected<BuildOutcome, std::string>& outcome);

}  // namespace varno::varnoctl
