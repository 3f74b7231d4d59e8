// The per-directory chain of ignore matchers carried by a walk, and the
// ignore decision for one entry.
//
// A walk keeps one Ignore node per directory on its way down: the node holds
// that directory's compiled ignore files and a link to the node above, so a
// chain runs from the innermost directory to the root. Nodes are immutable
// once made and shared by reference counting; any number of walk threads read
// them without locks. The only mutable state is the root node's cache of
// ancestor-directory nodes, guarded by its own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ignore/error.hpp"
#include "ignore/file_types.hpp"
#include "ignore/gitignore.hpp"
#include "ignore/walk_entry.hpp"

namespace ignore {

// Per-repository override lines: `build` is called for each directory that
// holds a git repository. Implementations never fail (trouble gives the empty
// matcher) and must be callable from several threads at once.
class RepositoryOverridesBuilder {
 public:
  virtual ~RepositoryOverridesBuilder() = default;
  virtual std::string debug_text() const = 0;
  virtual GitignoreMatcher build(const std::filesystem::path& root, const std::filesystem::path& git_dir) const = 0;
};

struct IgnoreOptions {
  bool hidden = true;
  bool ignore = true;
  bool parents = true;
  bool git_global = true;
  bool git_ignore = true;
  bool git_exclude = true;
  bool ignore_case_insensitive = false;
  bool require_git = true;
};

struct IgnoreSettings {
  std::filesystem::path dir;
  IgnoreOptions options;
  std::vector<std::string> custom_ignore_filenames;
  std::vector<GitignoreMatcher> explicit_ignores;
  GitignoreMatcher overrides;
  FileTypes types;
  std::shared_ptr<const RepositoryOverridesBuilder> repository_overrides;
};

enum class MatchSource : std::uint8_t { Override = 0, IgnoreFile = 1, FileType = 2, Hidden = 3 };

// The answer of an entry decision, with why it was reached.
struct EntryMatch {
  MatchKind kind = MatchKind::None;
  MatchSource source = MatchSource::IgnoreFile;
  const IgnoreGlob* glob = nullptr;                  // Override, IgnoreFile
  const FileTypeDefinition* definition = nullptr;    // FileType whitelist

  bool is_none() const { return kind == MatchKind::None; }
  bool is_ignore() const { return kind == MatchKind::Ignore; }
  bool is_whitelist() const { return kind == MatchKind::Whitelist; }
};

struct IgnoreNode;

class Ignore {
 public:
  static Ignore build_root(const IgnoreSettings& settings);

  // Adds nodes for the ancestors of the canonical `path` (cached on the root
  // node). Precondition: called on a root node.
  std::pair<Ignore, std::optional<IgnoreError>> add_parents(const std::filesystem::path& path) const;
  // The node of `dir` below this one, with the directory's ignore files read.
  std::pair<Ignore, std::optional<IgnoreError>> add_child(const std::filesystem::path& dir) const;
  // Whether a directory may hold an entry of a name, as its complete listing
  // tells: false only where a lookup of the name would find nothing.
  using MayHoldName = std::function<bool(std::string_view name)>;
  // The same, the files looked for relative to `dir_fd` (open on `dir`, or
  // -1): a walk that holds the directory open spares the lookups of its path.
  // With `listing`, a file it cannot hold is not looked up at all: most
  // directories hold none of the names, and a lookup each is most of what
  // making a node costs.
  std::pair<Ignore, std::optional<IgnoreError>> add_child(std::string_view dir, int dir_fd,
                                                          const MayHoldName* listing = nullptr) const;
  // The node of a directory whose entries will never be matched: its ignore
  // files are not read. It keeps a walk's chain in step with the directories.
  Ignore add_unread_child(const std::filesystem::path& dir) const;

  std::optional<Ignore> parent() const;
  bool is_root() const;
  bool is_absolute_parent() const;
  bool has_git() const;
  std::filesystem::path dir() const;
  // The same text, kept by the node.
  std::string_view dir_text() const;
  // Roughly the heap this node alone keeps: its own record and its
  // directory's path, not its parents' nor the matchers it shares.
  std::size_t own_bytes() const;

  // A directory named ".git" is always ignored, whatever the rules say.
  EntryMatch matched_entry(const WalkEntry& entry) const;
  // The same decision for a bare path, without the hidden-file step.
  EntryMatch matched_path(std::string_view path, bool is_dir) const;
  // Ignore(path, is_dir) of the simpler callers: the same as matched_path.
  IgnoreMatch matched(std::string_view path, bool is_dir) const;
  // The ignore-rule chain alone.
  IgnoreMatch match_ignore_rules(std::string_view path, bool is_dir) const;

  // With `file_dir_fd` (open on `file_dir`), whether a file exists is asked
  // relative to it; with `listing` (of `file_dir`), only of a name it may hold.
  static std::pair<GitignoreMatcher, std::optional<IgnoreError>> compile_ignore_files(
      std::string_view root, std::string_view file_dir, const std::vector<std::string>& names, bool ignore_case,
      int file_dir_fd = -1, const MayHoldName* listing = nullptr);

  const IgnoreNode& node() const { return *node_; }

 private:
  explicit Ignore(std::shared_ptr<const IgnoreNode> n) : node_(std::move(n)) {}
  EntryMatch decide(std::string_view path, bool is_dir, bool check_hidden, std::string_view name_path,
                    bool is_stdin) const;
  IgnoreMatch match_global(std::string_view path, bool is_dir) const;
  std::shared_ptr<const IgnoreNode> node_;
};

// The git directory holding info/exclude for `dir`: dir/.git unless that
// entry is a regular file, in which case its "gitdir: " line and the
// worktree's "commondir" are followed.
std::expected<std::optional<std::filesystem::path>, IgnoreError> resolve_common_git_dir(
    const std::filesystem::path& dir, bool git_entry_is_file);

}  // namespace ignore
