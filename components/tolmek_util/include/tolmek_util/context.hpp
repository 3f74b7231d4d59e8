// The records of one review-context request and its results.
//
// A caller names a `DiffScope` (the working tree, a branch against its base,
// or one commit); gathering turns it into a base and an optional head
// revision and builds one immutable request (`GatherRequest` for the full
// context, `ChangedFilesRequest` for the changed-file listing) that every
// task of the operation shares by reference count. Results travel back by
// value: `GitFile` records with their content bytes, `ChangedFile` records
// with both sides, diff text.
//
// Thread safety: plain values; requests are never changed once shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace tolmek_util {

// Size limits of one request, in bytes. Every request carries the defaults.
struct ContextLimits {
  std::uint64_t max_file_size = 1048576;
  std::uint64_t max_total_size = 4194304;
  std::uint64_t max_diff_size = 1048576;
};

// "ContextLimits { max_file_size: 1048576, max_total_size: 4194304, max_diff_size: 1048576 }".
std::string debug_text(const ContextLimits& limits);

// Which side's content a file of the review context carries.
enum class ContentSource { Before, After };
std::string_view content_source_name(ContentSource source);  // "before", "after"

struct GatherIncludes {
  std::optional<std::uint32_t> context_lines;  // absent: 10
  bool submodules = true;
  bool untracked = true;
  bool tolmek_rules = true;
  ContentSource file_content_source = ContentSource::Before;

  std::uint32_t context_lines_or_default() const { return context_lines.value_or(10); }
};

struct WorktreeScope {
  std::optional<std::string> base_sha;
};
struct CommitVsBaseScope {
  std::string head_sha;
  std::optional<std::string> base_sha;
};
struct SingleCommitScope {
  std::string commit;
};
using DiffScope = std::variant<WorktreeScope, CommitVsBaseScope, SingleCommitScope>;

// `Worktree { base_sha: None }`, `CommitVsBase { head_sha: "h", base_sha:
// Some("b") }`, `SingleCommit("c")`; `alternate` puts one field per line.
std::string debug_text(const DiffScope& scope, bool alternate = false);
// "worktree", "commit_vs_base", "single_commit".
std::string_view log_name(const DiffScope& scope);

// One file of a review context; `path` is relative to the reviewed
// repository (a submodule's files carry the submodule directory in front).
struct GitFile {
  std::string path;
  std::optional<std::string> content;  // bytes as stored
  bool is_auto_generated = false;
};

// One entry of a changed-file listing; never both paths absent.
struct ChangedFile {
  std::optional<std::string> before_path;
  std::optional<std::string> before_content;
  std::optional<std::string> after_path;
  std::optional<std::string> after_content;
};

struct GitDiffOutput {
  std::string text;
  bool truncated = false;  // collection stopped at `max_diff_size`
};

struct GatherRequest {
  std::filesystem::path repo_path;
  std::string base_rev;
  std::optional<std::string> head_rev;  // absent: the working tree
  ContextLimits limits;
  GatherIncludes includes;
};

struct ChangedFilesRequest {
  std::filesystem::path repo_path;
  std::string base_rev;
  std::optional<std::string> head_rev;  // absent: the working tree
  std::optional<std::unordered_set<std::string>> filter_paths;
  bool submodules = true;
  bool untracked = true;
  ContextLimits limits;
};

struct GatherResult {
  std::string diff_text;
  std::vector<GitFile> files;
  std::vector<std::string> rules;
};

}  // namespace tolmek_util
