// Recursive directory iterator: the root first at depth 0, then every entry
// depth first, each directory before its contents. Directories are listed
// with openat/getdents (through fdopendir), types come from d_type with an
// lstat fallback. Loops are reported when links are followed. The directory
// yielded last can be skipped before its contents are listed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ignore/error.hpp"

namespace ignore::detail {

struct IterOptions {
  bool follow_links = false;
  bool follow_root_links = true;
  bool same_file_system = false;
  std::optional<std::size_t> max_depth;
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> compare;  // on names
  bool compare_full_paths = false;
};

struct IterEntry {
  std::filesystem::path path;
  std::size_t depth = 0;
  mode_t type = 0;  // S_IFMT bits (target's when the link was followed)
  std::uint64_t ino = 0;
  bool followed = false;
};

struct IterError {
  std::size_t depth = 0;
  std::optional<std::filesystem::path> path;
  int code = 0;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> loop;  // ancestor, child

  IgnoreError to_ignore_error() const;
};

class DirIterator {
 public:
  DirIterator(std::filesystem::path root, IterOptions options);
  std::optional<std::variant<IterEntry, IterError>> next();
  // The directory yielded last is not listed.
  void skip_current_dir() { pending_.reset(); }

 private:
  struct Listed {
    std::string name;
    mode_t type;
    std::uint64_t ino;
  };
  // Directories are kept as text: a path object keeps an allocation per
  // component, which a stack thousands of directories deep pays per level.
  struct Frame {
    std::string dir;
    std::size_t depth;  // of the directory itself
    dev_t dev;
    ino_t ino;
    std::vector<Listed> entries;
    std::size_t next = 0;
  };
  struct Pending {
    std::string dir;
    std::size_t depth;
  };
  std::optional<IterError> open_dir(const Pending& p);

  std::filesystem::path root_;
  IterOptions opt_;
  bool started_ = false;
  dev_t root_dev_ = 0;
  std::optional<Pending> pending_;
  std::vector<Frame> stack_;
};

}  // namespace ignore::detail
