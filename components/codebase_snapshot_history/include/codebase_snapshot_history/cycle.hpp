// Component map (codebase_snapshot_history): packing commit history.
//   cycle.hpp         the cycle step, its limits and its output (this file)
//   errors.hpp        CycleError and its inner errors, UploadError
//   ignore_layers.hpp the built-in and `.dorvilignore` layers of the walk
//   pack_sink.hpp     the cycle's pack: raw copies, rebuilt deltas, writes
//   source_pack.hpp   the repository's packs, read in place for raw copies
//   delta_resolver.hpp objects the source packs hold as deltas, rebuilt
//   tree_walk.hpp     the objects one commit introduces, in resumable order
//   pack_source.hpp   the commit loop of one cycle
//
// Data flow: `compute_cycle_blocking` opens the repository, reads its refs
// and, inside one "BEGIN IMMEDIATE" transaction on `state.db`, allocates a
// batch id and records the refs; `pack_source` then takes commits from the
// queue (or the stored checkpoint), writes each commit object and, through
// the tree walk, every tree and blob the commit adds into one pack in the
// staging directory, assigns completed commits to the batch and stops at the
// first exhausted budget. The finished pack is named, hashed and returned in
// `CycleOutput`; the caller uploads it and later settles the batch.
//
// Thread safety: one cycle runs on one thread; it holds the connection's
// mutex for its whole transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codebase_snapshot_history/errors.hpp"
#include "codebase_snapshot_state/connection.hpp"
#include "codebase_snapshot_state/history_tables.hpp"

namespace codebase_snapshot_history {

using codebase_snapshot_state::CodebaseUuid;
using MonotonicTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

struct CycleConfig {
  std::uint64_t max_pack_size_bytes = 268435456;
  std::uint64_t max_commits_per_cycle = 8192;
  std::uint64_t max_commits_per_codebase = 65536;
  std::chrono::nanoseconds deadline = std::chrono::seconds(2);
  std::chrono::seconds retry_delay{14400};
  std::chrono::seconds persistent_retry_delay{604800};
};
using HistoryLimits = CycleConfig;

// The clocks a cycle reads; tests substitute their own.
struct CycleClocks {
  std::function<MonotonicTime()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<WallTime()> wall = [] { return std::chrono::system_clock::now(); };
};

// A blob left out of the pack.
struct SkippedObject {
  enum class Reason : std::uint8_t { TooLarge, Missing, Unreadable };
  std::string path;
  snapvault::Oid id;
  Reason reason = Reason::Missing;
  std::uint64_t size = 0;  // TooLarge
};

struct CyclePack {
  std::filesystem::path path;  // ".../pack-<40 hex>.pack"
  std::array<std::uint8_t, 32> sha256{};
  std::uint64_t size_bytes = 0;
  std::array<std::uint8_t, 20> pack_id{};
};

enum class CycleTermination : std::uint8_t {
  QueueEmpty = 0,
  DeadlineHit = 1,
  PackFull = 2,
  CommitPaused = 3,
  MaxCommitsPerCycleReached = 4,
  MaxCommitsPerCodebaseReached = 5,
  WriterPoisoned = 6,
};
// "queue_empty", "deadline_hit", ...
std::string_view termination_label(CycleTermination termination);

struct CycleOutput {
  std::vector<SkippedObject> skipped;
  std::optional<CyclePack> pack;
  std::chrono::nanoseconds elapsed{0};
  std::int64_t batch_id = 0;
  std::uint64_t commits_packed = 0;
  std::uint64_t commits_failed = 0;
  std::uint64_t files_ignored = 0;
  std::uint64_t dirs_ignored = 0;
  bool more_pending = false;
  CycleTermination termination = CycleTermination::QueueEmpty;
};
using CycleStats = CycleOutput;

namespace history {

// The blocking compute step of one history cycle: opens the repository at
// `repo_path`, reads its refs and packs pending commits into one pack in
// `pack_dir`, all state changes in one transaction on `state`.
std::expected<CycleOutput, CycleError> compute_cycle_blocking(const std::filesystem::path& repo_path,
                                                              const CodebaseUuid& codebase,
                                                              codebase_snapshot_state::StateConnection& state,
                                                              const std::filesystem::path& pack_dir,
                                                              const CycleConfig& config,
                                                              const CycleClocks& clocks = {});

}  // namespace history
}  // namespace codebase_snapshot_history
