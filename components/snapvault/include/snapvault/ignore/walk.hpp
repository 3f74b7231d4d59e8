// The snapshot's ignore rules: which worktree paths a snapshot holds.
//
// The rules are the built-in list (`BUILTIN_IGNORE_PATTERNS`) plus the
// configured extra patterns, the product's per-directory ".dorvilignore"
// files and, when `use_git_ignores` is set, ".gitignore" files, the
// repository's info/exclude and the user's global excludes. `build_walker`
// sets a walker up under them for full scans, `build_root_matcher` gives the
// root node for checking single paths with `is_ignored`, and
// `ignore_config_hash` fingerprints a configuration so that engines sharing a
// baseline can tell whether it was built under the same rules.
//
// Thread safety: pure functions; the returned matcher is immutable and shared
// by reference count (see ignore/dir.hpp).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ignore/dir.hpp"
#include "ignore/walk.hpp"

namespace snapvault {

struct SnapshotIgnoreConfig {
  std::vector<std::string> extra_patterns;  // gitignore lines, in order
  bool use_git_ignores = true;
};

namespace ignore {

// 82 lines, each ended by "\n". Hashed byte for byte: never edit lightly.
extern const std::string_view BUILTIN_IGNORE_PATTERNS;

// 16 lowercase hex digits: the first 8 bytes (little-endian) of the SHA-256
// of the version word, the built-in text, each extra pattern plus "\n", and
// "1" or "0" for `use_git_ignores`.
std::string ignore_config_hash(const SnapshotIgnoreConfig& config);

namespace walk {

// min(available processors, 8), or 2 when the count cannot be read.
std::size_t walker_threads();
// The same for a given processor count (0: unknown).
std::size_t walker_threads(std::size_t processors);

::ignore::WalkConfig build_walker(const std::filesystem::path& root, const SnapshotIgnoreConfig& config,
                                  std::size_t threads);

// The node of the root directory, with the ignore files of its ancestors and
// its own. Read failures are warnings; the rules that could be read apply.
::ignore::Ignore build_root_matcher(const std::filesystem::path& root, const SnapshotIgnoreConfig& config);

// Whether the node's decision for `path` is to ignore it ("./" removed first).
bool is_ignored(const ::ignore::Ignore& node, std::string_view path, bool is_dir);

}  // namespace walk
}  // namespace ignore
}  // namespace snapvault
