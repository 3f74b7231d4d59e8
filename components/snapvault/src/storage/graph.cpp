// Commit-graph queries of the shadow repository, over stored bytes.
#include <fmt/format.h>

#include <string_view>

#include "base/log.hpp"
#include "git_access/raw_objects.hpp"
#include "git_bridge.hpp"
#include "snapvault/storage/shadow_repo.hpp"

namespace snapvault::graph {

namespace git = varno::git;

namespace {

constexpr const char* kLogTarget = "snapvault::storage::graph";
constexpr int kAncestryBudget = 10000;

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string_view capitalized_kind(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Tree: return "Tree";
    case ObjectKind::Blob: return "Blob";
    case ObjectKind::Commit: return "Commit";
    case ObjectKind::Tag: return "Tag";
  }
  return "Unknown";
}

}  // namespace

std::optional<Oid> first_parent(ShadowRepo& repo, const Oid& commit) {
  auto found = repo.find_object(commit);
  if (!found || !*found) return std::nullopt;
  auto decoded = git::decode_commit(text_of((*found)->bytes));
  if (!decoded || decoded->parents.empty()) return std::nullopt;
  return detail::from_git(decoded->parents.front());
}

bool is_first_parent_ancestor(ShadowRepo& repo, const Oid& ancestor, const Oid& start) {
  Oid current = start;
  for (int budget = kAncestryBudget;; --budget) {
    if (current == ancestor) return true;
    if (budget == 0) return false;
    auto parent = first_parent(repo, current);
    if (!parent) return false;
    current = *parent;
  }
}

Result<Oid> commit_tree_id(ShadowRepo& repo, const Oid& commit) {
  auto found = repo.find_object(commit);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    ObjectError error{ObjectError::Kind::NotFound};
    error.oid = commit;
    return std::unexpected(std::move(error));
  }
  auto decoded = git::decode_commit(text_of((*found)->bytes));
  if (!decoded) {
    ObjectError error{ObjectError::Kind::ParseCommit};
    error.source = detail::library_error(decoded.error());
    return std::unexpected(std::move(error));
  }
  return detail::from_git(decoded->tree);
}

std::optional<Oid> try_commit_tree_id(ShadowRepo& repo, const Oid& commit) {
  auto tree = commit_tree_id(repo, commit);
  if (!tree) return std::nullopt;
  return *tree;
}

std::unordered_set<Oid, OidHash> collect_reachable_objects(ShadowRepo& repo, const std::vector<Oid>& roots) {
  std::unordered_set<Oid, OidHash> seen;
  std::vector<Oid> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    const Oid id = stack.back();
    stack.pop_back();
    if (!seen.insert(id).second) continue;
    auto found = repo.find_object(id);
    if (!found) {
      LOG_WARN(kLogTarget, fmt::format("Failed to read {}: {}", id.hex(), found.error().message()));
      continue;
    }
    if (!*found) continue;
    if ((*found)->kind != ObjectKind::Tree) {
      LOG_WARN(kLogTarget, fmt::format("Expected tree object for {}, got {}", id.hex(), capitalized_kind((*found)->kind)));
      continue;
    }
    auto entries = git::decode_tree(text_of((*found)->bytes), detail::to_git(id));
    if (!entries) {
      LOG_WARN(kLogTarget, fmt::format("Failed to parse tree {}: {}", id.hex(), entries.error().message()));
      continue;
    }
    for (const auto& entry : *entries) {
      const Oid child = detail::from_git(entry.id);
      if ((entry.mode & 0170000) == 0040000) stack.push_back(child);
      else seen.insert(child);
    }
  }
  return seen;
}

}  // namespace snapvault::graph
