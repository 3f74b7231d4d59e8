// Co-change scoring of paths from `git log --name-status` output, and the
// ranking of the scored paths.
//
// `CoChangeScores` reads the log line by line: a header line (the author
// e-mail, unused) opens a commit, "A"/"M" lines record a path, "D" marks a
// path deleted unless it has a score already, "R" lines map the old path to
// the path it finally became and record that; an empty line closes the
// commit. Closing a commit of n recorded paths, m of them targets, adds
// (m / n) * 100 + 1 in 32-bit arithmetic to each recorded path.
// `select_relevant_paths` sorts the scores (stable, highest first, ties in
// first-seen order) and keeps paths that were not renamed away and that the
// ignore matcher does not ignore, joined onto the root.
//
// Paths are interned: the tables hold small integers, each text once.
//
// Thread safety: a `CoChangeScores` is a value used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "git_graph/error.hpp"
#include "ignore/dir.hpp"

namespace git_graph {

class PathInterner {
 public:
  std::uint32_t intern(std::string_view path);
  const std::string& text(std::uint32_t id) const { return texts_[id]; }
  std::size_t size() const { return texts_.size(); }

 private:
  std::deque<std::string> texts_;  // stable addresses for the map's keys
  std::unordered_map<std::string_view, std::uint32_t> ids_;
};

struct PathScore {
  float score = 0.0f;
  bool deleted = false;
  bool present = false;
};

class CoChangeScores {
 public:
  explicit CoChangeScores(const std::vector<std::string>& targets);

  // One line of git's output, without its line feed.
  std::expected<void, Error> feed_line(std::string_view line);
  // End of output: closes an open commit.
  void finish();

  const PathInterner& interner() const { return interner_; }
  // Indexed by path id; `present` tells whether the path has an entry.
  const std::vector<PathScore>& scores() const { return scores_; }
  bool renamed_away(std::uint32_t id) const { return renames_.contains(id); }

 private:
  PathScore& entry(std::uint32_t id);
  void finish_commit();

  PathInterner interner_;
  std::vector<bool> is_target_;
  std::vector<PathScore> scores_;
  std::unordered_map<std::uint32_t, std::uint32_t> renames_;
  std::vector<std::uint32_t> commit_;
  bool in_commit_ = false;
};

// The ranked answer: at most `count` paths, "<root>/<path>".
std::expected<std::vector<std::string>, Error> select_relevant_paths(const CoChangeScores& scores,
                                                                     const ignore::Ignore& matcher,
                                                                     const std::string& root, std::size_t count);

}  // namespace git_graph
