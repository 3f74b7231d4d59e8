#include "snapvault/tree_path.hpp"

#include <cstring>

namespace snapvault {

std::expected<void, PathValidationError> validate_snapshot_tree_path(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(PathValidationError::Empty);
  // A NUL byte outranks every other rule, so the whole input is scanned first.
  if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) return std::unexpected(PathValidationError::NulByte);
  if (bytes.front() == '/' || bytes.front() == '\\') return std::unexpected(PathValidationError::Absolute);
  if (bytes.back() == '/') return std::unexpected(PathValidationError::TrailingSlash);
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('/', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view component = bytes.substr(start, end - start);
    if (component.empty()) return std::unexpected(PathValidationError::EmptyComponent);
    if (component == "." || component == "..") return std::unexpected(PathValidationError::DotComponent);
    start = end + 1;
  }
  return {};
}

std::expected<SnapshotTreePath, PathValidationError> SnapshotTreePath::make(std::string_view bytes) {
  if (auto valid = validate_snapshot_tree_path(bytes); !valid) return std::unexpected(valid.error());
  return SnapshotTreePath(std::string(bytes));
}

}  // namespace snapvault
