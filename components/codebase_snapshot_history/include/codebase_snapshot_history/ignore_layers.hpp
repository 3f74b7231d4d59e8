// The ignore rules of the history walk.
//
// A layer is one list of gitignore patterns with the directory it applies to:
// the built-in list (no directory, parsed once per process), or the
// `.dorvilignore` of a directory of the commit being walked. Layers stack as
// the walk descends; the innermost layer with a matching pattern decides, and
// only when none matches does the built-in layer decide.
//
// Thread safety: layers are immutable; the built-in one is built once under
// a process-wide guard.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ignore/gitignore.hpp"

namespace codebase_snapshot_history {

// The built-in list, one pattern per line: the snapshot store's own.
extern const std::string_view& BUILTIN_HISTORY_IGNORE;

struct IgnoreLayer {
  ignore::GitignoreMatcher matcher;
  std::optional<std::string> base_dir;  // "dir/sub/"; none for the root
  std::optional<std::string> source;    // "<built-in defaults>" or a label of the caller's

  // Parses `text` (unparsable lines are left out).
  static IgnoreLayer parse(std::string_view text, std::optional<std::string> base_dir,
                           std::optional<std::string> source);
};

const IgnoreLayer& builtin_history_layer();

// `path` is relative to the repository root, without a trailing slash.
bool ignore_layers_match(const std::vector<IgnoreLayer>& layers, std::string_view path, bool is_dir);

}  // namespace codebase_snapshot_history
