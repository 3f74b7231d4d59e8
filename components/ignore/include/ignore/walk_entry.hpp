// One entry of a workspace walk: standard input, an entry of the serial
// walker's directory iterator, or an entry made from a path or a listing.
//
// Thread safety: an entry has one owner at a time and may move between threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ignore/error.hpp"

namespace ignore {

enum class WalkEntryKind : std::uint8_t { StandardInput, IteratorEntry, PathEntry };

class WalkEntry {
 public:
  static WalkEntry standard_input();
  // Status read following links whatever `follow_link` says; it only steers
  // later metadata() calls. Failure: WithPath{path, Io}.
  static std::expected<WalkEntry, IgnoreError> from_path(std::size_t depth, std::filesystem::path path,
                                                         bool follow_link);
  // An entry with a known file type (S_IFMT bits) and inode.
  static WalkEntry from_listing(WalkEntryKind kind, std::filesystem::path path, std::size_t depth,
                                mode_t type, std::uint64_t ino, bool follow_link);
  static WalkEntry from_listing(WalkEntryKind kind, std::string path, std::size_t depth, mode_t type,
                                std::uint64_t ino, bool follow_link);

  WalkEntryKind kind() const { return kind_; }
  bool is_stdin() const { return kind_ == WalkEntryKind::StandardInput; }
  // "<stdin>" for standard input. The path object is made on first use: it
  // keeps an allocation per component, which entries queued in a directory
  // chain thousands of levels deep would pay on every level.
  const std::filesystem::path& path() const;
  const std::string& path_text() const;
  std::filesystem::path into_path() &&;
  // The path's text, taken out of the entry ("<stdin>" for standard input).
  std::string into_path_text() &&;
  std::size_t depth() const { return depth_; }
  // S_IFMT bits; absent for standard input.
  std::optional<mode_t> file_type() const;
  bool is_dir() const { return !is_stdin() && type_ == S_IFDIR; }
  bool is_symlink() const { return !is_stdin() && type_ == S_IFLNK; }
  std::optional<std::uint64_t> ino() const;
  bool follow_link() const { return follow_link_; }
  std::expected<struct stat, IgnoreError> metadata() const;
  // A status the walker already read (relative to the open directory, as
  // metadata() would read it): later metadata() calls answer with it.
  void cache_metadata(const struct stat& st) { metadata_ = st; }

  const std::optional<IgnoreError>& error() const { return error_; }
  void set_error(std::optional<IgnoreError> err) { error_ = std::move(err); }

 private:
  WalkEntryKind kind_ = WalkEntryKind::StandardInput;
  std::string text_;
  mutable std::optional<std::filesystem::path> path_;
  std::size_t depth_ = 0;
  mode_t type_ = 0;
  std::uint64_t ino_ = 0;
  bool follow_link_ = false;
  std::optional<IgnoreError> error_;
  std::optional<struct stat> metadata_;
};

// The device and inode of a file held open, so that the pair cannot be
// reused by another file while the identity exists.
class FileIdentity {
 public:
  static std::expected<FileIdentity, IgnoreError> of_path(const std::filesystem::path& path);
  FileIdentity(FileIdentity&&) noexcept;
  FileIdentity& operator=(FileIdentity&&) noexcept;
  ~FileIdentity();
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  bool operator==(const FileIdentity& o) const { return dev_ == o.dev_ && ino_ == o.ino_; }

 private:
  FileIdentity(int fd, dev_t dev, ino_t ino) : fd_(fd), dev_(dev), ino_(ino) {}
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

std::expected<bool, IgnoreError> entry_is_same_file(const WalkEntry& entry, const FileIdentity& identity);

// True when the root names standard input ("-", compared component-wise).
bool is_stdin_root(const std::filesystem::path& root);

}  // namespace ignore
