// Conversions between the store's values and those of the git access layer.
#pragma once

#include <git2/types.h>

#include <optional>

#include "base/debug_quote.hpp"
#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "snapvault/error.hpp"
#include "snapvault/objects/object_kind.hpp"
#include "snapvault/oid.hpp"

namespace snapvault::detail {

inline varno::git::Oid to_git(const Oid& id) {
  varno::git::Oid out;
  out.bytes = id.bytes;
  return out;
}

inline Oid from_git(const varno::git::Oid& id) {
  Oid out;
  out.bytes = id.bytes;
  return out;
}

inline git_object_t to_git(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Tree: return GIT_OBJECT_TREE;
    case ObjectKind::Blob: return GIT_OBJECT_BLOB;
    case ObjectKind::Commit: return GIT_OBJECT_COMMIT;
    case ObjectKind::Tag: return GIT_OBJECT_TAG;
  }
  return GIT_OBJECT_INVALID;
}

inline std::optional<ObjectKind> from_git(git_object_t type) {
  switch (type) {
    case GIT_OBJECT_TREE: return ObjectKind::Tree;
    case GIT_OBJECT_BLOB: return ObjectKind::Blob;
    case GIT_OBJECT_COMMIT: return ObjectKind::Commit;
    case GIT_OBJECT_TAG: return ObjectKind::Tag;
    default: return std::nullopt;
  }
}

// A libgit2 error carried with its own text.
inline LibraryError library_error(const varno::git::GitError& e) {
  return LibraryError(e.text, "Error { code: " + std::to_string(e.code) + ", class: " + std::to_string(e.klass) +
                                  ", message: " + base::debug_quote(e.text) + " }");
}

}  // namespace snapvault::detail
