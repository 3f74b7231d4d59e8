// The error of the Merkle tree component: a kind, the path concerned (as
// text) where there is one, and the display text shown to the editor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace merkle_tree {

struct MerkleError {
  enum class Kind : std::uint8_t {
    EmptyTree,            // "Empty tree"
    PathNotFound,         // "path {} was not found"
    NotInAnyRoot,         // "Path {} not found in any root"
    NoMatchingRoot,       // "No matching root found for path: {}"
    IgnoreFile,           // "cannot perform incremental update on an ignore file ({})"
    NotInitialized,       // "MerkleTree is not initialized"
    ModifyDirectory,      // "attempted to modify path {}, which is a directory"
    RemoveDirectory,      // "attempted to remove path {}, which is a directory"
    NoParent,             // "path {} is not a file because it has no parent"
    FoundFile,            // "found file at {} (expected directory)"
    PrefixNotFound,       // "prefix not found"
    MissingParentBranch,  // "missing parent branch for path at '{}'"
    WalkEntry,            // a created path's metadata could not be read: the walk's text
    WalkSetup,            // the product walk could not be set up: its text
    MaxNumFiles,          // "maxNumFiles must be between 0 and 2305843009213693951, got {}"
    Lock,                 // "Failed to acquire lock on MerkleTree: {}"
  };

  Kind kind = Kind::EmptyTree;
  std::string path;  // the path or value the text names, if any
  std::string text;

  const std::string& message() const { return text; }

  // `detail` is the path, value or cause that the kind's text names.
  static MerkleError make(Kind kind, std::string detail = {});
};

}  // namespace merkle_tree
