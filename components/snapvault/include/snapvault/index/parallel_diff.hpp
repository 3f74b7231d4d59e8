// The whole-worktree comparisons of the secondary index.
//
//   parallel_diff   every entry against the worktree (`diff_chunk` over the
//                   fan-out); finds `Modified`, `Racy`, `Removed`,
//                   `Unreadable` entries.
//   parallel_probe  the same with entry positions (`probe_chunk`).
//   parallel_diff_paths  `slice::diff_paths` over the fan-out.
//   join_walkers    the discovery walk: every file the snapshot's ignore
//                   rules admit that has no live entry, as `Added` with its
//                   lstat (a file whose lstat fails is left out).
//   discover_paths  the same walk keeping only the paths (the scan lane).
//   full_scan       `parallel_diff` and `join_walkers` at the same time.
// Paths with a ".git" component in any letter case never appear.
//
// Thread safety: each call starts its threads and joins them before it
// returns; the view and the context are shared read-only. An exception of a
// worker is raised again on the calling thread after all have ended; a
// thread that cannot start gives an `Io` error.
#pragma once

#include <string>
#include <vector>

#include "snapvault/index/fan_out.hpp"
#include "snapvault/index/secondary_diff.hpp"

namespace snapvault::index::secondary::diff {

Result<std::vector<EntryDiff>> parallel_diff(const IndexView& view, const IgnoreContext& context,
                                             fan_out::Options options = {});
Result<std::vector<EntryProbe>> parallel_probe(const IndexView& view, const IgnoreContext& context,
                                               fan_out::Options options = {});
Result<std::vector<EntryDiff>> parallel_diff_paths(const IndexView& view, const std::vector<std::string>& paths,
                                                   const IgnoreContext& context, fan_out::Options options = {});

Result<std::vector<EntryDiff>> join_walkers(const IndexView& view, const IgnoreContext& context);
Result<std::vector<std::string>> discover_paths(const IndexView& view, const IgnoreContext& context,
                                                std::size_t threads = ignore::walk::walker_threads());

struct FullScan {
  std::vector<EntryDiff> changed;  // parallel_diff
  std::vector<EntryDiff> added;    // join_walkers
};
Result<FullScan> full_scan(const IndexView& view, const IgnoreContext& context);

}  // namespace snapvault::index::secondary::diff
