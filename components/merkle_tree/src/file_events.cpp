// The editor's file events: they reshape the tree and mark paths dirty; the
// update pass brings the digests up to date later.
#include <filesystem>
#include <utility>

#include "base/log.hpp"
#include "base/path.hpp"
#include "ignore/walk_entry.hpp"
#include "merkle_tree/merkle_tree.hpp"

namespace merkle_tree {

namespace path = base::path;

namespace {

using K = MerkleError::Kind;
constexpr std::string_view kTarget = "merkle_tree";

// A tree path that climbs out with ".." would name a node outside the roots:
// such an event is dropped.
bool climbs_out(std::string_view tree_path, std::string_view event_path) {
  path::Components it(tree_path);
  while (auto c = it.next()) {
    if (c->kind != path::ComponentKind::ParentDir) continue;
    LOG_DEBUG(kTarget, "ignoring event for a path outside the roots", {"path", event_path});
    return true;
  }
  return false;
}

std::unexpected<MerkleError> fail(K kind, std::string_view detail) {
  return std::unexpected(MerkleError::make(kind, path::display(detail)));
}

}  // namespace

void MerkleTree::remove_subtree(NodeKey key) {
  if (key.is_file()) {
    files.remove(key.key);
    return;
  }
  auto branch = branches.remove(key.key);
  if (!branch) return;
  for (const auto& [name, child] : branch->children) remove_subtree(child);
}

namespace {

// Walks `tree_path` from the root, marking every branch entered dirty. The
// node reached, or nothing when the path leaves the tree (a missing name, a
// component below a file, a component that is not a plain name).
std::optional<NodeKey> mark_along(MerkleTree& t, std::string_view tree_path) {
  NodeKey cur = NodeKey::branch(*t.root);
  path::Components it(tree_path);
  while (auto c = it.next()) {
    BranchNode* b = cur.is_file() ? nullptr : t.branches.get(cur.key);
    if (!c->is_normal() || !b) return std::nullopt;
    b->dirty = true;
    auto child = b->children.find(std::string(c->text));
    if (child == b->children.end()) return std::nullopt;
    cur = child->second;
  }
  return cur;
}

}  // namespace

std::expected<void, MerkleError> MerkleTree::apply_file_modified(std::string_view tree_path,
                                                                 std::string_view event_path) {
  if (climbs_out(tree_path, event_path)) return {};
  if (!root) return fail(K::NotInitialized, "");
  const auto reached = mark_along(*this, tree_path);
  if (!reached) return {};
  if (!reached->is_file()) return fail(K::ModifyDirectory, event_path);
  if (FileNode* f = files.get(reached->key)) f->dirty = true;
  return {};
}

std::expected<void, MerkleError> MerkleTree::apply_file_deleted(std::string_view tree_path,
                                                                std::string_view event_path) {
  if (climbs_out(tree_path, event_path)) return {};
  const auto parent_path = path::parent(tree_path);
  if (!parent_path) return fail(K::NoParent, event_path);
  if (!root) return fail(K::NotInitialized, "");
  const auto reached = mark_along(*this, *parent_path);
  if (!reached) return {};
  if (reached->is_file()) {
    LOG_DEBUG(kTarget, "ignoring delete below a file", {"path", event_path});
    return {};
  }
  BranchNode& parent = branches.at(reached->key);
  const auto name = path::last_component(tree_path);
  if (!name->is_normal()) return {};
  auto child = parent.children.find(std::string(name->text));
  if (child == parent.children.end()) return {};
  const NodeKey removed = child->second;
  parent.children.erase(child);
  parent.dirty = true;
  remove_subtree(removed);
  if (!removed.is_file()) return fail(K::RemoveDirectory, event_path);
  return {};
}

std::expected<void, MerkleError> MerkleTree::apply_file_created(std::string_view tree_path,
                                                                std::string_view event_path) {
  if (climbs_out(tree_path, event_path)) return {};
  const auto parent_path = path::parent(tree_path);
  const auto name = path::last_component(tree_path);
  if (!parent_path || !name->is_normal()) return {};
  if (!root) return fail(K::NotInitialized, "");

  BranchKey cur = *root;
  path::Components it(*parent_path);
  while (auto c = it.next()) {
    BranchNode& b = branches.at(cur);
    b.dirty = true;
    const std::string dir_name(c->text);
    if (auto child = b.children.find(dir_name); child != b.children.end()) {
      if (child->second.is_file()) return fail(K::FoundFile, b.path);
      cur = child->second.key;
      continue;
    }
    BranchNode created;
    created.path = path::join(b.path, c->text);
    created.dirty = true;
    if (b.ignore) {
      auto abs = lookup_path(created.path);
      auto entry = ignore::WalkEntry::from_path(0, abs ? *abs : path::join(first_root_dir(), created.path), false);
      if (!entry) return std::unexpected(MerkleError::make(K::WalkEntry, entry.error().to_string()));
      if (b.ignore->matched_entry(*entry).is_ignore()) return {};
      created.ignore = b.ignore->add_child(entry->path()).first;
    }
    const BranchKey key = branches.insert(std::move(created));  // invalidates `b`
    branches.at(cur).children[dir_name] = NodeKey::branch(key);
    cur = key;
  }

  auto entry = ignore::WalkEntry::from_path(0, std::string(event_path), false);
  if (!entry) return std::unexpected(MerkleError::make(K::WalkEntry, entry.error().to_string()));
  if (const BranchNode& parent = branches.at(cur); parent.ignore && parent.ignore->matched_entry(*entry).is_ignore())
    return {};

  auto root_dir = root_for_path(tree_path);
  if (!root_dir) return std::unexpected(std::move(root_dir.error()));
  auto below_root = path::strip_prefix(event_path, *root_dir);
  if (!below_root) return fail(K::PrefixNotFound, "");
  std::string file_path;
  if (roots.size() >= 2) {
    file_path = std::string(path::Components(tree_path).next()->text);
    if (!below_root->empty()) path::push(file_path, *below_root);
  } else {
    file_path = std::move(*below_root);
  }

  // A directory never becomes a file node (editors send create events for
  // directories, a root's own included): a branch already there stays, with
  // everything below it; a file node there goes, the path being a directory
  // now; a new directory's branch comes with the events of the files below
  // it, whose walk above creates it.
  std::error_code ec;
  if (std::filesystem::symlink_status(std::string(event_path), ec).type() == std::filesystem::file_type::directory) {
    BranchNode& parent = branches.at(cur);
    parent.dirty = true;
    if (auto existing = parent.children.find(std::string(name->text));
        existing != parent.children.end() && existing->second.is_file()) {
      const NodeKey removed = existing->second;
      parent.children.erase(existing);
      remove_subtree(removed);
    }
    return {};
  }

  const FileKey key = files.insert(FileNode{std::move(file_path), Digest{}, true});
  BranchNode& parent = branches.at(cur);
  auto [pos, inserted] = parent.children.try_emplace(std::string(name->text), NodeKey::file(key));
  std::optional<NodeKey> replaced;
  if (!inserted) replaced = std::exchange(pos->second, NodeKey::file(key));
  parent.dirty = true;
  // The replaced node would otherwise stay in its store, listed twice by
  // whole-store scans.
  if (replaced) remove_subtree(*replaced);
  return {};
}

}  // namespace merkle_tree
