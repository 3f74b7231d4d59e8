// The index manager's builder interface: whether a worktree path may be
// indexed at all, and the build of one commit's index into the cache
// directory. Implementations: the in-process builder (inprocess_builder.hpp)
// and the one that runs the external build tool.
//
// Thread safety: a builder is immutable after construction; every operation
// may run on several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "git_access/git_oid.hpp"
#include "ngram_index/index_dir.hpp"
#include "ngram_index/index_error.hpp"

namespace varno {

struct BuiltIndex {
  std::uint64_t indexed = 0;  // files the build took up (also those skipped later)
  DiskIndexPath index;
};

class IndexBuildBackend {
 public:
  virtual ~IndexBuildBackend() = default;

  // `path` is relative to the repository root.
  virtual bool accepts_path(std::string_view path) const = 0;
  // Builds `commit` of the repository at `root`, submodules included, and
  // publishes it in `cache_dir`.
  virtual std::expected<BuiltIndex, IndexError> build_index(const std::filesystem::path& cache_dir,
                                                            const std::filesystem::path& root,
                                                            const git::Oid& commit) const = 0;
  // The same for a repository served without worktree: the main tree only.
  virtual std::expected<BuiltIndex, IndexError> build_bare_index(const std::filesystem::path& cache_dir,
                                                                 const std::filesystem::path& root,
                                                                 const git::Oid& commit) const = 0;
};

}  // namespace varno
