#include "merkle_tree/error.hpp"

namespace merkle_tree {

MerkleError MerkleError::make(Kind kind, std::string detail) {
  std::string text;
  switch (kind) {
    case Kind::EmptyTree: text = "Empty tree"; break;
    case Kind::PathNotFound: text = "path " + detail + " was not found"; break;
    case Kind::NotInAnyRoot: text = "Path " + detail + " not found in any root"; break;
    case Kind::NoMatchingRoot: text = "No matching root found for path: " + detail; break;
    case Kind::IgnoreFile: text = "cannot perform incremental update on an ignore file (" + detail + ")"; break;
    case Kind::NotInitialized: text = "MerkleTree is not initialized"; break;
    case Kind::ModifyDirectory: text = "attempted to modify path " + detail + ", which is a directory"; break;
    case Kind::RemoveDirectory: text = "attempted to remove path " + detail + ", which is a directory"; break;
    case Kind::NoParent: text = "path " + detail + " is not a file because it has no parent"; break;
    case Kind::FoundFile: text = "found file at " + detail + " (expected directory)"; break;
    case Kind::PrefixNotFound: text = "prefix not found"; break;
    case Kind::MissingParentBranch: text = "missing parent branch for path at '" + detail + "'"; break;
    case Kind::WalkEntry:
    case Kind::WalkSetup: text = detail; break;
    case Kind::MaxNumFiles:
      text = "maxNumFiles must be between 0 and 2305843009213693951, got " + detail;
      break;
    case Kind::Lock: text = "Failed to acquire lock on MerkleTree: " + detail; break;
  }
  return MerkleError{kind, std::move(detail), std::move(text)};
}

}  // namespace merkle_tree
