// Changed-file discovery: which files differ between two revisions (or a
// revision and the working tree), with their contents on both sides.
//
// `build_git_files_baf` streams `git diff --name-status -M -z` and loads the
// before and after contents of each entry the path filter accepts, one entry
// at a time while git is still writing. Modified, added, deleted, renamed and
// copied entries give a `ChangedFile`; type changes, unmerged entries and
// paths that are not UTF-8 give nothing. The contents loaded count against a
// budget of twice `max_total_size`: the entry that passes it is dropped, git
// is killed, and the listing ends with what came before it.
//
// Working-tree contents are read through the loader's confined reads, capped
// just above what the budget still admits; a larger file counts by its size
// as if it had been read (it passes the budget either way).
//
// Thread safety: one call is one task with its own git process; the loader is
// borrowed exclusively for the call.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tolmek_util/cat_file.hpp"
#include "tolmek_util/context.hpp"
#include "tolmek_util/diff.hpp"

namespace tolmek_util::diff {

// The filter-path set of a listing applied to one path: every path passes
// when there is no set; otherwise the path (for a submodule: its name, "/"
// and the path) must be in the set.
class PathFilter {
 public:
  using PathSet = std::optional<std::unordered_set<std::string>>;
  // `set` must outlive the filter (it lives in the shared request).
  static PathFilter repository(const PathSet& set) { return PathFilter(set, {}); }
  static PathFilter submodule(const PathSet& set, std::string_view name) {
    return PathFilter(set, std::string(name) + "/");
  }
  bool accepts(std::string_view path) const;

 private:
  PathFilter(const PathSet& set, std::string prefix) : set_(&set), prefix_(std::move(prefix)) {}
  const PathSet* set_;
  std::string prefix_;
};

// The byte budget of one discovery: twice `max_total_size`.
std::uint64_t discovery_budget(const ContextLimits& limits);

Result<std::vector<ChangedFile>> build_git_files_baf(std::filesystem::path repo_path, std::string before_sha,
                                                     std::optional<std::string> after_sha, ContextLimits limits,
                                                     cat_file::BlobLoader& loader, PathFilter filter);

// The repository's own listing for a request, with a loader of its own.
Result<std::vector<ChangedFile>> find_changed_files(std::shared_ptr<const ChangedFilesRequest> request);

// One side's content as the budgets see it: the bytes, or the size of a
// working-tree file refused above its cap; neither when unavailable.
struct SideContent {
  std::optional<std::string> bytes;
  std::optional<std::uint64_t> oversize;
  std::uint64_t counted() const { return bytes ? bytes->size() : oversize.value_or(0); }
};

// Loads `path` at `revision`, or from the working tree below `cap` bytes.
Result<SideContent> load_side(cat_file::BlobLoader& loader, std::string path, std::optional<std::string> revision,
                              std::uint64_t cap);

// `cap` for a working-tree read when `used` of `budget` is spent: one byte
// above what is left, so every file that still fits is read.
std::uint64_t working_tree_cap(std::uint64_t budget, std::uint64_t used);

}  // namespace tolmek_util::diff
