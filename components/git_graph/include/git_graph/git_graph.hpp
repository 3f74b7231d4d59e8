// The git graph: two path queries about one workspace root.
//
// `GitGraphState::open` canonicalises the root and the two optional ignore
// settings (list files handed to the workspace walk) and records whether the
// root holds a ".git" entry; the state never changes afterwards and is shared
// by every query.
//
// `bfs_paths` walks the workspace's directories down to a depth with the
// workspace's ignore rules, hidden entries skipped, root first.
// `relevant_paths` checks the repository's files git log reads (a FIFO planted
// among them would hold git for ever; git_access/git_program_files.hpp), then
// runs `git log --first-parent --name-status` in the root,
// scores the paths that change together with the given ones as git's output
// streams in (co_change.hpp), then ranks them on the blocking pool against
// the workspace's root-level ignore matcher. Without a repository the given
// paths come back unchanged.
//
// Data flow: git's standard output is read line by line while its standard
// error is drained at the same time; the child is always awaited when its
// output ends, and a child left behind by an abandoned call is reaped by the
// child-process layer once it exits.
//
// Thread safety: the state is immutable; any number of queries may run at
// once, each with its own git process and tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "git_graph/error.hpp"

namespace git_graph {

struct GitGraphState {
  std::string root;
  std::optional<std::string> first_path;
  std::optional<std::string> second_path;
  bool has_git = false;

  // "Failed to create GitGraph: <os error>".
  static std::expected<std::shared_ptr<const GitGraphState>, Error> open(const std::string& root,
                                                                          const std::optional<std::string>& first,
                                                                          const std::optional<std::string>& second);
};

// "Failed to perform DFS walk: <walk configuration error>".
std::expected<std::vector<std::string>, Error> bfs_paths(const GitGraphState& state, std::uint32_t max_depth,
                                                         std::optional<std::uint32_t> limit);

// Runs inside a task of the runtime; "Failed to get relevant paths: <cause>".
base::rt::Task<std::expected<std::vector<std::string>, Error>> relevant_paths(
    std::shared_ptr<const GitGraphState> state, std::vector<std::string> paths, std::uint32_t max_commits,
    std::uint32_t max_results);

}  // namespace git_graph
