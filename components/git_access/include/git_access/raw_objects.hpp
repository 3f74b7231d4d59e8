// Decoders of commit and tree objects from their stored bytes, whatever kind
// the database recorded for them.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"

namespace varno::git {

struct DecodedCommit {
  Oid tree;
  std::vector<Oid> parents;
};

// The header of a commit: "tree <hex>", any "parent <hex>" lines, then
// "author" and "committer" lines.
GitResult<DecodedCommit> decode_commit(std::string_view bytes);

struct DecodedTreeEntry {
  std::uint32_t mode = 0;
  std::string_view name;  // points into the decoded bytes
  Oid id;
};

// Every entry in stored order; an error for bytes that do not decode.
GitResult<std::vector<DecodedTreeEntry>> decode_tree(std::string_view bytes, const Oid& tree_id);

}  // namespace varno::git
