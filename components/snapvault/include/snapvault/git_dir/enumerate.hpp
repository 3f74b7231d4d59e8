// The files of a workspace's ".git" directory that every snapshot carries.
//
// `enumerate_git_dir` lists a fixed selection: single files (HEAD, shallow,
// logs/HEAD, the state files of a merge, cherry-pick or revert, packed-refs,
// info/exclude, config, config.worktree) and the regular files below refs,
// logs/refs, rebase-merge, rebase-apply and sequencer, each as ".git/" + its
// path inside the git directory with its metadata and index stat data. The
// product's own reference namespace (refs/dorvil, logs/refs/dorvil) is left
// out; symbolic links are never followed; a repository whose references are
// in the reftable format is not captured; a ".git" file (linked worktree,
// submodule) is captured alone as ".git".
//
// Captured content is stored as it is, except the two config files (see
// config_sanitize.hpp) and the reflogs, whose URLs lose their user
// information (`redact_reflog_userinfo`): git writes `git pull <url>`
// arguments, credentials included, into reflog messages.
//
// Thread safety: reentrant; reads the live directory without locks, so a file
// that vanishes or changes type meanwhile is skipped.
#pragma once

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "snapvault/io/file_probe.hpp"
#include "snapvault/tree_path.hpp"

namespace snapvault::git_dir::enumerate {

inline constexpr std::array<std::string_view, 13> GIT_DIR_CAPTURE_FILES = {
    "HEAD",         "shallow",          "logs/HEAD",   "MERGE_HEAD",  "MERGE_MODE", "MERGE_MSG",      "ORIG_HEAD",
    "CHERRY_PICK_HEAD", "REVERT_HEAD", "packed-refs", "info/exclude", "config",     "config.worktree"};

struct CaptureDir {
  std::string_view name;
  bool namespace_filter;  // leave out "dorvil" and everything below "dorvil/"
};

inline constexpr std::array<CaptureDir, 5> GIT_DIR_CAPTURE_DIRS = {{
    {"refs", true},
    {"logs/refs", true},
    {"rebase-merge", false},
    {"rebase-apply", false},
    {"sequencer", false},
}};

struct GitDirEntry {
  SnapshotTreePath path;
  struct stat metadata {};
  IndexStat stat;
};

std::vector<GitDirEntry> enumerate_git_dir(const std::filesystem::path& worktree_root);

void walk_dir(std::vector<GitDirEntry>& out, const std::filesystem::path& git_dir, std::string_view rel,
              bool namespace_filter);

// ".git/" + `name`, validated; a refusal is logged and gives none.
std::optional<SnapshotTreePath> capture_path(std::string_view name);

// Whether a captured path is a reflog (".git/logs/HEAD", ".git/logs/refs/...").
bool is_reflog_path(std::string_view snapshot_path);
// After each "://", the text up to and including an "@" that comes before the
// next "/", white space or line end is dropped; every other byte is kept.
std::string redact_reflog_userinfo(std::string_view content);

}  // namespace snapvault::git_dir::enumerate
