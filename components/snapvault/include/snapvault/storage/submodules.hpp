// The initialized submodules of a workspace, whose object databases the
// store reuses as external sources.
//
// `discover_submodules` reads ".gitmodules" with a small parser of its own
// (the "path" keys of "[submodule ...]" sections), validates each path as a
// snapshot tree path before touching the disk, resolves the git directory
// from the submodule's ".git" (directory or "gitdir:" file) and returns one
// `SubmoduleSource` per initialized submodule, longest prefix first. It never
// fails: every problem leaves the submodule out.
//
// Thread safety: reentrant.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "snapvault/tree_path.hpp"

namespace snapvault::shadow_repo::submodules {

struct SubmoduleSource {
  SnapshotTreePath prefix;
  std::filesystem::path index_path;
  std::filesystem::path objects_dir;
};

// The "path" values of the submodule sections, in file order.
std::vector<std::string> parse_gitmodules_paths(std::string_view text);

std::vector<SubmoduleSource> discover_submodules(const std::filesystem::path& worktree_root);

}  // namespace snapvault::shadow_repo::submodules
