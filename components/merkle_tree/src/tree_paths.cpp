// Path resolution, lookups, export and clearing of the Merkle tree.
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "merkle_tree/merkle_tree.hpp"

namespace merkle_tree {

namespace path = base::path;

namespace {

using K = MerkleError::Kind;

// A component counts as a root name only when it is a plain name in valid UTF-8, so "." or broken
// bytes never match a root.
bool names_root(const Roots& roots, const path::Component& c) {
  return c.is_normal() && base::is_valid_utf8(c.text) && roots.contains(std::string(c.text));
}

}  // namespace

// The branch starts with the digest of empty input, unlike the directories the walk records, whose
// hash stays unset until assembly.
BranchNode BranchNode::make(bool is_top_root) {
  BranchNode b;
  b.is_top_root = is_top_root;
  b.hash = sha256("");
  return b;
}

std::string MerkleTree::first_root_dir() const {
  if (roots.empty()) base::panic("the tree has no roots");
  return roots.begin()->second;
}

// Only the first component decides. With roots one and two, "two/x.txt" gives the directory of
// two, "three/x.txt" fails with NoMatchingRoot, and an empty path gives the alias of the top node.
// A sole root must be registered under the empty name, or a path that doesn't start with its name
// panics.
std::expected<std::string, MerkleError> MerkleTree::root_for_path(std::string_view tree_path) const {
  auto single = [&]() -> std::string {
    auto it = roots.find("");
    if (it == roots.end()) base::panic("a single root must be registered under the empty name");
    return it->second;
  };
  const auto first = path::Components(tree_path).next();
  if (first && first->is_normal()) {
    if (names_root(roots, *first)) return roots.at(std::string(first->text));
    if (roots.size() == 1) return single();
    return std::unexpected(MerkleError::make(K::NoMatchingRoot, path::display(tree_path)));
  }
  if (roots.size() == 1) return single();
  return std::string(kTopAlias);
}

std::expected<std::string, MerkleError> MerkleTree::lookup_path(std::string_view tree_path) const {
  auto root_dir = root_for_path(tree_path);
  if (!root_dir) return root_dir;
  // Below a sole unnamed root the whole tree path exists on disk, so no component is dropped.
  if (roots.size() == 1 && roots.contains("")) return path::join(*root_dir, tree_path);
  const auto parts = path::components(tree_path);
  // The root's name is not part of the disk path: with two at /w/two, "two/x.txt" becomes
  // /w/two/x.txt.
  if (!parts.empty() && names_root(roots, parts[0])) return path::join(*root_dir, path::from_components(parts, 1));
  return path::join(*root_dir, tree_path);
}

// Reverses lookup_path. The first root that contains the path wins, so roots must not nest. With
// several roots the name goes in front: /w/two/x.txt becomes "two/x.txt", and /w/two itself just
// "two".
std::expected<std::string, MerkleError> MerkleTree::relative_path(std::string_view absolute) const {
  if (roots.size() >= 2 && path::equal(absolute, kTopAlias)) return std::string();
  for (const auto& [name, dir] : roots) {
    auto rest = path::strip_prefix(absolute, dir);
    if (!rest) continue;
    if (roots.size() < 2) return std::move(*rest);
    std::string out = name;
    if (!rest->empty()) path::push(out, *rest);
    return out;
  }
  return std::unexpected(MerkleError::make(K::NotInAnyRoot, path::display(absolute)));
}

// Descends from the root by child names and never compares the paths stored in nodes. The root's
// own directory has no components left and returns the root key.
std::expected<NodeKey, MerkleError> MerkleTree::find_node(std::string_view absolute) const {
  if (!root) return std::unexpected(MerkleError::make(K::EmptyTree));
  auto rel = relative_path(absolute);
  if (!rel) return std::unexpected(std::move(rel.error()));
  NodeKey cur = NodeKey::branch(*root);
  path::Components it(*rel);
  while (auto c = it.next()) {
    // A file with components still to come leaves this null, which ends as PathNotFound.
    const BranchNode* b = cur.is_file() ? nullptr : branches.get(cur.key);
    if (!c->is_normal() || !b || b->children.empty())
      return std::unexpected(MerkleError::make(K::PathNotFound, path::display(absolute)));
    auto child = b->children.find(std::string(c->text));
    if (child == b->children.end())
      return std::unexpected(MerkleError::make(K::PathNotFound, path::display(absolute)));
    cur = child->second;
  }
  return cur;
}

// Gives nothing for a directory without files at any depth: "empty/inner" drops inner first, which
// leaves empty without children too. The key must be live, and children come in the map's
// unspecified order.
std::optional<ExportedNode> MerkleTree::export_node(NodeKey key) const {
  if (key.is_file()) {
    const FileNode& f = files.at(key.key);
    ExportedNode out{path::display(f.path), std::nullopt, std::nullopt};
    if (f.hash) out.hash = to_hex(*f.hash);
    return out;
  }
  const BranchNode& b = branches.at(key.key);
  std::vector<ExportedNode> kept;
  for (const auto& [name, child] : b.children)
    if (auto e = export_node(child)) kept.push_back(std::move(*e));
  // The empty-path branch is kept even without children, so exporting the root still yields a
  // node.
  if (kept.empty() && !b.path.empty()) return std::nullopt;
  ExportedNode out{path::display(b.path), std::nullopt, std::move(kept)};
  if (b.hash) out.hash = to_hex(*b.hash);
  return out;
}

// Appends absolute paths to out, skipping keys that no longer resolve instead of failing on them.
void MerkleTree::collect_dir_files(BranchKey key, std::vector<std::string>& out) const {
  const BranchNode* b = branches.get(key);
  if (!b) return;
  for (const auto& [name, child] : b->children) {
    if (!child.is_file()) {
      collect_dir_files(child.key, out);
      continue;
    }
    const FileNode* f = files.get(child.key);
    if (!f) continue;
    auto abs = lookup_path(f->path);
    // A path that matches no root is placed below the first root rather than lost.
    out.push_back(abs ? std::move(*abs) : path::join(first_root_dir(), f->path));
  }
}

// Hands the nodes to the caller, so that destroying them need not happen under the tree's lock.
// The root key goes as well, since it would point at a vacated slot; find_node reports EmptyTree
// until a root is set again.
MerkleTree::ClearedNodes MerkleTree::clear() {
  ClearedNodes out;
  root.reset();
  files.clear_into(out.files);
  branches.clear_into(out.branches);
  return out;
}

// Only the last component is tested: "src/.gitignore" is refused, ".gitignore/x" is not.
std::expected<void, MerkleError> check_not_ignore_file(std::string_view tree_path) {
  const auto last = path::last_component(tree_path);
  if (last && last->is_normal() &&
      (last->text == ".gitignore" || last->text == ".dorvilignore" || last->text == ".dorvilindexingignore"))
    return std::unexpected(MerkleError::make(K::IgnoreFile, path::display(tree_path)));
  return {};
}

MerkleError merkle_lock_error(const base::PoisonError& poisoned) {
  return MerkleError::make(K::Lock, poisoned.message());
}

}  // namespace merkle_tree
