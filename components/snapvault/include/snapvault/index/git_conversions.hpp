// Which worktree files git converts between the worktree and its index. For
// such a file the blob that git's index names is not the bytes on disk, so
// it cannot stand in for them in a snapshot: the file must be read.
//
// A path converts when its attributes (git_attributes.hpp) give it a filter
// driver (`filter=<name>`), `ident`, a `working-tree-encoding`, or a line-end
// conversion: `text` set, "auto" or "input" (or the older `crlf` in its
// place), an `eol` of "lf" or "crlf" unless `text` is unset, or, with none of
// these, `core.autocrlf` true or "input". `core.eol` only picks the line end
// of files already taken as text, so it adds no path of its own.
//
// Sources, as git reads them for the repository: its configuration (system,
// global, the repository's, the environment; includes followed) for
// `core.autocrlf`, `core.ignorecase` and `core.attributesFile`; the attribute
// files "info/attributes" of the common directory, the worktree's
// ".gitattributes" (opened beneath the worktree without following a link,
// read only when regular, under 100 MiB, and loaded once per directory on
// first use), the global file (`core.attributesFile`, else "git/attributes"
// in the configuration directory) and "/etc/gitattributes" (unless
// GIT_ATTR_NOSYSTEM). A file that cannot be read counts as empty, as in git.
//
// Where the answer is unknown the path converts, since reading is always
// right and reuse only saves time: when the configuration cannot be read,
// below a directory whose ".gitattributes" git's index tracks but the
// worktree lacks (git would read the index's copy), and below a file whose
// patterns cannot be compiled.
//
// Thread safety: one thread at a time (directories load on first use).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "snapvault/index/git_attributes.hpp"
#include "snapvault/index/git_index.hpp"
#include "snapvault/io/worktree_root.hpp"

namespace snapvault::index {

class GitConversions {
 public:
  struct Repository {
    std::filesystem::path worktree;
    std::filesystem::path common_dir;  // its configuration and "info/attributes"
  };
  enum class AutoCrlf : std::uint8_t { False, True, Input };

  // `index`: git's index of the repository, for the ".gitattributes" files
  // it tracks.
  static GitConversions load(const Repository& repository, const GitIndex& index);

  // `path`: worktree-relative, "/"-separated.
  bool converts(std::string_view path);
  // The six attributes as git resolves them; none where they are unknown.
  std::optional<attributes::Values> attributes(std::string_view path);

  GitConversions(GitConversions&&) = default;
  GitConversions& operator=(GitConversions&&) = default;

 private:
  struct DirectoryFrame {
    std::shared_ptr<const attributes::CompiledFrame> frame;
    bool unknown = false;
  };

  GitConversions() = default;
  const DirectoryFrame& directory_frame(const std::string& dir);
  // The frames of `path`'s directory from the highest priority down; false
  // when one of them is unknown.
  bool frames_for(std::string_view path);

  bool unknown_config_ = false;
  AutoCrlf autocrlf_ = AutoCrlf::False;
  bool ignore_case_ = false;
  io::WorktreeRoot worktree_;
  std::unordered_set<std::string> tracked_dirs_;  // directories whose ".gitattributes" git tracks
  std::unique_ptr<attributes::MacroTable> macros_;
  std::shared_ptr<const attributes::CompiledFrame> info_, global_, system_;
  std::unordered_map<std::string, DirectoryFrame> directories_;
  std::unique_ptr<attributes::AttributeStack> stack_;
  // The frames of the last directory asked for: paths come in path order.
  std::string last_dir_ = std::string(1, '\0');
  bool last_known_ = true;
  std::vector<const attributes::CompiledFrame*> frames_;
};

// Whether git converts a file with these attributes.
bool converts_with(const attributes::Values& values, GitConversions::AutoCrlf autocrlf);

}  // namespace snapvault::index
