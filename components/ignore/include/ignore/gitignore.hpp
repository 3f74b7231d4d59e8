// Gitignore-format rules under a root directory.
//
// GitignoreMatcherBuilder collects lines (from files or from code) and
// compiles them into a GitignoreMatcher, which tells for a path whether the
// deciding (last matching) line ignores it, whitelists it, or whether no line
// applies.
//
// Thread safety: a builder is used by one thread at a time. A built matcher is
// immutable; copies share its compiled globs, its lines and its scratch pool,
// and any number of threads may query it at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ignore/error.hpp"
#include "ignore/glob.hpp"

namespace ignore {

// One accepted line.
struct IgnoreGlob {
  std::optional<std::filesystem::path> source_file;
  std::string line_text;  // after trailing spaces are trimmed (as git trims them)
  std::string glob_text;  // the glob that was compiled
  bool whitelist = false;
  bool dir_only = false;
};

enum class MatchKind : std::uint8_t { None, Ignore, Whitelist };

// The answer of a gitignore matcher; `glob` points into the matcher's lines
// (valid while any copy of the matcher lives) and is null for None.
struct IgnoreMatch {
  MatchKind kind = MatchKind::None;
  const IgnoreGlob* glob = nullptr;

  bool is_none() const { return kind == MatchKind::None; }
  bool is_ignore() const { return kind == MatchKind::Ignore; }
  bool is_whitelist() const { return kind == MatchKind::Whitelist; }
  IgnoreMatch invert() const {
    switch (kind) {
      case MatchKind::Ignore: return {MatchKind::Whitelist, glob};
      case MatchKind::Whitelist: return {MatchKind::Ignore, glob};
      case MatchKind::None: break;
    }
    return *this;
  }
};

class GitignoreMatcher;

class GitignoreMatcherBuilder {
 public:
  // A leading "./" of the root is dropped (when the root has two bytes or more).
  explicit GitignoreMatcherBuilder(const std::filesystem::path& root);

  // Lines added afterwards match without regard to ASCII letter case.
  GitignoreMatcherBuilder& set_ignore_case(bool yes) {
    ignore_case_ = yes;
    return *this;
  }
  GitignoreMatcherBuilder& case_insensitive(bool yes) { return set_ignore_case(yes); }

  // Accepts or skips (comment, blank) one line; a bad glob adds nothing.
  // A line with a source file is matched as git matches the lines of its
  // ignore files (GlobOptions::as_git_line); one without, as a plain glob.
  std::expected<void, IgnoreError> add_line(std::optional<std::filesystem::path> source,
                                            std::string_view line);
  // Adds every line of a file; failing lines are skipped and reported, with
  // their line number and the path, in the returned error.
  std::optional<IgnoreError> add_file(const std::filesystem::path& path);

  std::expected<GitignoreMatcher, IgnoreError> build() const;

  // The user's global git excludes; never fails as a whole.
  static std::pair<GitignoreMatcher, std::optional<IgnoreError>> build_global_excludes(
      bool ignore_case);

  const std::filesystem::path& root() const { return root_; }
  std::size_t len() const { return entries_.size(); }

 private:
  std::filesystem::path root_;
  std::vector<IgnoreGlob> entries_;
  GlobSetBuilder globs_;
  bool ignore_case_ = false;
};

class GitignoreMatcher {
 public:
  // The empty matcher: no lines, empty root; every query answers None.
  GitignoreMatcher();
  static GitignoreMatcher new_empty() { return GitignoreMatcher(); }

  std::filesystem::path root() const;
  bool is_empty() const;
  std::size_t len() const;
  std::uint64_t num_ignores() const;
  std::uint64_t num_whitelists() const;
  const std::vector<IgnoreGlob>& entries() const;

  // The part of `path` that is matched: a view into it, never a copy.
  std::string_view strip_root(std::string_view path) const;

  IgnoreMatch match_path(std::string_view path, bool is_dir) const;
  IgnoreMatch match_relative(std::string_view rel, bool is_dir) const;
  IgnoreMatch match_path_or_ancestors(std::string_view path, bool is_dir) const;
  // The include/exclude answer; callers skip the path on Ignore.
  IgnoreMatch selection_match(std::string_view path) const;

 public:
  struct Impl;  // internal

 private:
  explicit GitignoreMatcher(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
  friend class GitignoreMatcherBuilder;
};

// The answer of one path relative to the matcher's root, without its parents.
inline IgnoreMatch gitignore_match_path(const GitignoreMatcher& m, std::string_view rel,
                                        bool is_dir) {
  return m.match_relative(rel, is_dir);
}

struct IncludeExcludeMatchers {
  GitignoreMatcher selection;
  GitignoreMatcher exclusion;
};

// Include lines select; exclude lines (negated into the selection matcher,
// after the includes) win over includes.
std::expected<IncludeExcludeMatchers, IgnoreError> gitignore_from_patterns(
    const std::filesystem::path& root, const std::vector<std::string>& includes,
    const std::vector<std::string>& excludes);

}  // namespace ignore
