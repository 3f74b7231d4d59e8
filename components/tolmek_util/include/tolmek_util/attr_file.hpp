// The generated-file mark: git's `linguist-generated` attribute of a path.
//
// One `AttrReader` serves one listing of changed paths through one
// long-lived `git check-attr --stdin linguist-generated` child: one request
// line and one answer line per path. A path is generated when git answers
// "<path>: linguist-generated: true" (git's C-style quoting of the path is
// undone first). Every problem gives false: a child that cannot start, a
// failed write or read (the child is then replaced for the next path), end
// of output, a path holding a line feed (never written).
//
// When the listing has a head revision, the attribute files are that
// revision's: git 2.40 and later read them with `--source <revision>`; an
// older git (the version is asked once per search path) gets a temporary
// index read from the revision (`read-tree`) in a private temporary
// directory and answers with `--cached` from it. A revision git cannot read
// gives false for every path of the listing.
//
// Thread safety: one task at a time. `shutdown` kills and reaps the child
// and removes the temporary index; dropping the reader kills the child
// without waiting and removes the index.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.hpp"

namespace tolmek_util::attr_file {

inline constexpr std::string_view kGeneratedAttribute = "linguist-generated";
inline constexpr std::string_view kGeneratedValue = "true";

// Whether the git that `git version` printed `version_output` for reads
// attributes from a revision (`check-attr --source`, git 2.40 and later).
bool check_attr_has_source(std::string_view version_output);

// Undoes git's C-style quoting of a path ("\"caf\\303\\251\"" to "café"):
// the unquoted text and what followed the closing quote; absent when `text`
// does not start with a well-formed quoted string.
std::optional<std::pair<std::string, std::string_view>> unquote_c_style(std::string_view text);

class AttrReader {
 public:
  AttrReader(std::filesystem::path repository_dir, std::optional<std::string> source);
  ~AttrReader();
  AttrReader(const AttrReader&) = delete;
  AttrReader& operator=(const AttrReader&) = delete;

  base::rt::Task<bool> has_value(std::string path);
  base::rt::Task<void> shutdown();

 private:
  struct CheckAttrProcess;
  struct SourceIndex;
  static base::rt::Task<void> stop(std::unique_ptr<CheckAttrProcess> process);
  // The child's arguments after `git` and its environment additions; none
  // when the source revision cannot be read (every path is then false).
  base::rt::Task<std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>>> child_command();

  std::filesystem::path repository_dir_;
  std::optional<std::string> source_;
  std::unique_ptr<CheckAttrProcess> process_;
  std::unique_ptr<SourceIndex> source_index_;
  bool source_unreadable_ = false;
  std::string line_;
};

}  // namespace tolmek_util::attr_file
