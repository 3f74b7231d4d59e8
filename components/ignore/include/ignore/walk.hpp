// Workspace walks: their configuration, the entry admission test and the
// serial walker.
//
// WalkConfig gathers the settings of one walk; build() makes a serial Walk,
// build_parallel() (parallel_walk.hpp) a ParallelWalker. A Walk yields, depth
// first, every entry the ignore rules and limits admit, with the errors met
// on the way as items of their own.
//
// Thread safety: a WalkConfig and a Walk are used by one thread at a time
// (a Walk may move between threads between calls). The shared parts of a
// configuration (entry filter, skip file, matchers) are read concurrently by
// parallel walks, so the entry filter must be callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "ignore/dir.hpp"
#include "ignore/walk_entry.hpp"

namespace ignore {

struct SortOrder {
  enum class By : std::uint8_t { FileName, Path };
  By by = By::FileName;
  // Three-way comparison: negative, zero or positive.
  std::shared_ptr<const std::function<int(const std::filesystem::path&, const std::filesystem::path&)>> compare;
};

using EntryFilter = std::function<bool(const WalkEntry&)>;

class Walk;
class ParallelWalker;

struct WalkConfig {
  explicit WalkConfig(std::filesystem::path root) { roots.push_back(std::move(root)); }

  std::vector<std::filesystem::path> roots;
  IgnoreSettings ignore_settings;
  std::optional<std::size_t> max_depth;
  std::optional<std::uint64_t> max_file_size;
  // The parallel walk reads each file's status beside its open directory,
  // for visitors that need it of (nearly) every file: metadata() then
  // answers without a lookup of the whole path.
  bool file_status = false;
  bool follow_links = false;
  bool same_file_system = false;
  // The serial walk yields directories only (files are neither matched nor
  // looked at).
  bool directories_only = false;
  std::optional<SortOrder> sort_order;
  std::size_t threads = 0;
  std::shared_ptr<const FileIdentity> skip_file;
  std::shared_ptr<const EntryFilter> entry_filter;

  WalkConfig& add_root(std::filesystem::path root) {
    roots.push_back(std::move(root));
    return *this;
  }
  WalkConfig& add_custom_ignore_filename(std::string name) {
    ignore_settings.custom_ignore_filenames.push_back(std::move(name));
    return *this;
  }
  WalkConfig& add_ignore(GitignoreMatcher matcher) {
    ignore_settings.explicit_ignores.push_back(std::move(matcher));
    return *this;
  }
  IgnoreOptions& options() { return ignore_settings.options; }

  Walk build() const;
  ParallelWalker build_parallel() const;
};

// The admission test shared by both walkers for entries below a root:
// true leaves the entry out, false keeps it.
std::expected<bool, IgnoreError> excludes_entry(const WalkEntry& entry, const Ignore& node,
                                                std::optional<std::uint64_t> max_file_size,
                                                const FileIdentity* skip_file, const EntryFilter* filter);

using WalkItem = std::variant<WalkEntry, IgnoreError>;

class Walk {
 public:
  Walk(Walk&&) noexcept;
  Walk& operator=(Walk&&) noexcept;
  ~Walk();

  // Nothing when the walk is over; errors are items, the walk goes on.
  std::optional<WalkItem> next();

 private:
  struct State;
  explicit Walk(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
  friend struct WalkConfig;
};

// The directory paths of a walk (as text), root included; errors, files and
// paths that are not valid UTF-8 are dropped.
std::vector<std::string> list_directory_paths(Walk& walk);

}  // namespace ignore
