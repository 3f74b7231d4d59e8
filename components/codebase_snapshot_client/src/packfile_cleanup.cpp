#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "base/path.hpp"
#include "codebase_snapshot_client/packfile.hpp"

namespace codebase_snapshot_client {

namespace fs = std::filesystem;
using snapvault::IoError;
using snapvault::IoErrorKind;

namespace {

std::unexpected<OperationError> io_failure(IoError error) {
  return std::unexpected(OperationError{OperationError::Io{std::move(error)}});
}

std::unexpected<OperationError> io_failure(IoErrorKind kind, std::string text) {
  return io_failure(IoError::custom(kind, std::move(text)));
}

// The path with symbolic links and "."/".." resolved on disk, or the errno.
std::expected<std::string, int> real_path(const std::string& path) {
  // An empty parent (a bare file name) names nothing on disk.
  if (path.empty()) return std::unexpected(ENOENT);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::string(resolved.get());
}

// The extension as a file name's last dot gives it; none for dot files.
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return name.substr(dot + 1);
}

std::expected<void, OperationError> remove_if_present(const fs::path& file) {
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
  return io_failure(IoError::last_os());
}

}  // namespace

std::expected<void, OperationError> cleanup_packfile(const fs::path& staging, std::string_view path) {
  const std::string shown(path);
  auto root = real_path(staging.string());
  const std::string root_path = root ? *root : staging.string();

  const auto name = base::path::last_component(path);
  if (!name || !name->is_normal()) return io_failure(IoErrorKind::InvalidInput, "Path has no filename: " + shown);
  const auto parent = base::path::parent(path);
  if (!parent) return io_failure(IoErrorKind::InvalidInput, "Path has no parent directory: " + shown);

  auto resolved_parent = real_path(*parent);
  if (!resolved_parent) {
    if (resolved_parent.error() == ENOENT) return {};
    const IoError cause = IoError::os(resolved_parent.error());
    return io_failure(cause.kind(), "Cannot resolve parent of " + shown + ": " + cause.message());
  }
  // Only files directly inside the staging directory: never below it.
  if (!base::path::equal(*resolved_parent, root_path))
    return io_failure(IoErrorKind::PermissionDenied, "Cannot cleanup file outside upload directory root: " + shown);

  const fs::path target = fs::path(*resolved_parent) / std::string(name->text);
  const std::string_view extension = extension_of(name->text);
  if (extension != "pack" && extension != "idx")
    return io_failure(IoErrorKind::InvalidInput, "Path must have .pack or .idx extension: " + shown);

  if (auto removed = remove_if_present(fs::path(target).replace_extension("pack")); !removed) return removed;
  return remove_if_present(fs::path(target).replace_extension("idx"));
}

}  // namespace codebase_snapshot_client
