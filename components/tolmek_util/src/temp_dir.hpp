// A private directory of the review context's own git work (a temporary
// repository, a temporary index): a new empty directory in the system's
// temporary directory, never inside a workspace.
//
// Thread safety: one owner; the directory and its contents are removed when
// the owner goes (also when a task is dropped mid-way).
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tolmek_util {

class PrivateTempDir {
 public:
  // `prefix` starts the directory's name (a random suffix follows).
  static std::expected<PrivateTempDir, std::error_code> create(std::string_view prefix) {
    std::error_code ec;
    // Absolute, as git children resolve relative paths in their own
    // working directory (a workspace).
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (!ec) base = std::filesystem::absolute(base, ec);
    if (ec) return std::unexpected(ec);
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::error_code(errno, std::system_category()));
    return PrivateTempDir(pattern);
  }
  PrivateTempDir(PrivateTempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  ~PrivateTempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateTempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace tolmek_util
