// `IgnoreStack`: classifies repository-relative paths of a worktree under the
// snapshot's ignore rules, reusing the directory matchers of the path probed
// last.
//
// A stack keeps one frame (directory, matcher) per directory from the root
// down to the parent of the last path; paths in index order mostly share that
// chain, so a probe usually costs one file match and one lstat. An ignored
// directory is decided without looking below it. A directory on the way that
// is no directory in the worktree (a file, a symbolic link, gone) makes the
// paths below it `Missing`: following a link there would compare files
// outside the worktree. Each new frame costs one lstat.
//
// Thread safety: a stack belongs to one thread; the `IgnoreContext` and the
// matchers are shared read-only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ignore/dir.hpp"
#include "snapvault/ignore/walk.hpp"
#include "snapvault/io/file_probe.hpp"

namespace snapvault {

struct IgnoreContext {
  std::filesystem::path root;  // absolute worktree root
  SnapshotIgnoreConfig config;
  ::ignore::Ignore root_matcher;  // ignore::walk::build_root_matcher
};

struct PathProbe {
  enum class Kind : std::uint8_t { File = 0, Directory = 1, Ignored = 2, Missing = 3, Unreadable = 4, Special = 5 };
  Kind kind = Kind::Missing;
  // For `File` (a regular file or a symbolic link, examined itself):
  struct stat metadata {};
  IndexStat stat;

  static PathProbe from(const FileProbe& probe);
};

class IgnoreStack {
 public:
  explicit IgnoreStack(const IgnoreContext& context);

  PathProbe probe(std::string_view path);

 private:
  enum class ParentState : std::uint8_t { Present, Ignored, Missing, Unreadable };
  struct Frame {
    std::string dir;
    ::ignore::Ignore matcher;
  };

  ParentState move_to(const std::string& parent);

  std::string root_;
  std::vector<Frame> frames_;
  std::string scratch_;
  std::string last_parent_;
  ParentState last_state_ = ParentState::Present;
  bool have_last_ = false;
  std::string target_;
};

}  // namespace snapvault
