// Paths inside a snapshot tree.
//
// A `SnapshotTreePath` is a byte string checked once, when made, to be a
// relative, "/"-separated path with no empty, "." or ".." component and no NUL
// byte. Its bytes are kept exactly as given (they need not be UTF-8); a
// backslash is an ordinary byte except as the first one.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "snapvault/error.hpp"

namespace snapvault {

// The first rule the bytes break, if any; allocates nothing.
std::expected<void, PathValidationError> validate_snapshot_tree_path(std::string_view bytes);

class SnapshotTreePath {
 public:
  static std::expected<SnapshotTreePath, PathValidationError> make(std::string_view bytes);

  const std::string& bytes() const { return bytes_; }

  friend auto operator<=>(const SnapshotTreePath&, const SnapshotTreePath&) = default;

 private:
  explicit SnapshotTreePath(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

}  // namespace snapvault
