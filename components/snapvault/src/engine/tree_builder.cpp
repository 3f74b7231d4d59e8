#include "snapvault/engine/tree_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/log.hpp"
#include "git_access/raw_objects.hpp"
#include "storage/git_bridge.hpp"

namespace snapvault {

namespace {

constexpr const char* kCommitTarget = "snapvault::engine::snapshot_writer::commit";
constexpr const char* kTreeTarget = "snapvault::engine::snapshot_writer::tree";
constexpr std::uint32_t kTreeMode = 040000;

ObjectError tree_edit_error(std::string text) {
  return ObjectError{ObjectError::Kind::TreeEdit, {}, BoxedError::from_text(std::move(text))};
}

// One tree being edited. Children are loaded (or created) only along edited
// paths; an entry without a loaded child keeps its id as it was.
struct Node {
  struct Entry {
    std::uint32_t mode = 0;
    Oid id;
    std::unique_ptr<Node> child;  // loaded or created directory
  };
  std::map<std::string, Entry, std::less<>> entries;
};

// Whether `a` sorts before `b` in a tree, a directory's name compared as if
// it ended in "/" (names hold no "/").
bool canonical_less(std::string_view a, bool a_dir, std::string_view b, bool b_dir) {
  const std::size_t common = std::min(a.size(), b.size());
  if (const int c = a.substr(0, common).compare(b.substr(0, common)); c != 0) return c < 0;
  // Past the common part: the next byte, or the implied "/", or the end.
  const auto next = [common](std::string_view name, bool dir) -> int {
    return name.size() > common ? static_cast<unsigned char>(name[common]) : dir ? '/' : -1;
  };
  return next(a, a_dir) < next(b, b_dir);
}

// A tree entry's mode in octal and the space after it.
void append_mode(std::string& bytes, std::uint32_t mode) {
  switch (mode) {
    case 0100644: bytes += "100644 "; return;
    case kTreeMode: bytes += "40000 "; return;
    case 0100755: bytes += "100755 "; return;
    case 0120000: bytes += "120000 "; return;
    case 0160000: bytes += "160000 "; return;
    default: bytes += fmt::format("{:o} ", mode);
  }
}

class TreeEditor {
 public:
  explicit TreeEditor(ShadowRepo& repo) : repo_(repo) {}

  Result<void> load_root(const Oid& tree) {
    auto loaded = load(tree);
    if (!loaded) return std::unexpected(loaded.error());
    root_ = std::move(*loaded);
    return {};
  }

  Result<void> upsert(std::string_view path, std::uint16_t mode, const Oid& id) {
    Node* node = &root_;
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1) {
      auto dir = descend(*node, path.substr(start, slash - start), /*create=*/true);
      if (!dir) return std::unexpected(dir.error());
      node = *dir;
    }
    auto& entry = node->entries[std::string(path.substr(start))];
    entry.mode = mode;
    entry.id = id;
    entry.child.reset();
    return {};
  }

  Result<void> remove(std::string_view path) {
    Node* node = &root_;
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1) {
      auto dir = descend(*node, path.substr(start, slash - start), /*create=*/false);
      if (!dir) return std::unexpected(dir.error());
      if (*dir == nullptr) return {};
      node = *dir;
    }
    if (auto it = node->entries.find(path.substr(start)); it != node->entries.end()) node->entries.erase(it);
    return {};
  }

  Result<Oid> write() {
    auto id = write_node(root_);
    if (!id) return std::unexpected(id.error());
    return **id;
  }

 private:
  // The directory `name` of `node`, loaded when first needed; with `create`
  // a missing one (or another kind of entry in its place) becomes an empty
  // directory, without it such a path gives null.
  Result<Node*> descend(Node& node, std::string_view name, bool create) {
    auto it = node.entries.find(name);
    if (it != node.entries.end() && it->second.mode == kTreeMode) {
      if (!it->second.child) {
        auto loaded = load(it->second.id);
        if (!loaded) return std::unexpected(loaded.error());
        it->second.child = std::make_unique<Node>(std::move(*loaded));
      }
      return it->second.child.get();
    }
    if (!create) return nullptr;
    auto& entry = node.entries[std::string(name)];
    entry.mode = kTreeMode;
    entry.id = Oid{};
    entry.child = std::make_unique<Node>();
    return entry.child.get();
  }

  Result<Node> load(const Oid& id) {
    auto found = repo_.find_object(id);
    if (!found) return std::unexpected(tree_edit_error(found.error().message()));
    if (!*found) return std::unexpected(tree_edit_error(fmt::format("object {} not found", id.hex())));
    if ((*found)->kind != ObjectKind::Tree)
      return std::unexpected(tree_edit_error(fmt::format("object {} is not a tree", id.hex())));
    const auto& bytes = (*found)->bytes;
    auto decoded = varno::git::decode_tree(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), detail::to_git(id));
    if (!decoded) return std::unexpected(tree_edit_error(decoded.error().message()));
    Node node;
    for (const auto& e : *decoded) node.entries[std::string(e.name)] = Node::Entry{e.mode, detail::from_git(e.id), {}};
    return node;
  }

  // Writes `node` after its loaded children; none for an empty directory.
  Result<std::optional<Oid>> write_node(Node& node, bool is_root = true) {
    for (auto it = node.entries.begin(); it != node.entries.end();) {
      if (it->second.child) {
        auto id = write_node(*it->second.child, false);
        if (!id) return std::unexpected(id.error());
        if (!*id) {
          it = node.entries.erase(it);
          continue;
        }
        it->second.id = **id;
        it->second.child.reset();
      }
      ++it;
    }
    if (node.entries.empty() && !is_root) return std::optional<Oid>();
    // Canonical order: a directory's name compares as if it ended in "/".
    // The map holds plain name order, which differs only where a directory's
    // name is a prefix of a neighbour's.
    std::vector<std::pair<std::string_view, const Node::Entry*>> order;
    order.reserve(node.entries.size());
    for (const auto& [name, entry] : node.entries) order.emplace_back(name, &entry);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return canonical_less(a.first, a.second->mode == kTreeMode, b.first, b.second->mode == kTreeMode);
    });
    std::string bytes;
    bytes.reserve(order.size() * (Oid::kSize + 24));
    for (const auto& [name, entry] : order) {
      append_mode(bytes, entry->mode);
      bytes.append(name);
      bytes.push_back('\0');
      bytes.append(reinterpret_cast<const char*>(entry->id.bytes.data()), Oid::kSize);
    }
    auto id = repo_.write_object(ObjectKind::Tree,
                                 std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!id) return std::unexpected(id.error());
    return std::optional<Oid>(*id);
  }

  ShadowRepo& repo_;
  Node root_;
};

std::string_view path_of(const SecondaryIndex& index, const index::IndexEntry& entry) {
  return index.state().path_of(entry);
}

void log_unsupported(std::uint32_t mode, std::string_view path) {
  LOG_DEBUG(kTreeTarget, fmt::format("Unsupported mode {:o} for {}, skipping", mode, path));
}

Result<TreeBuild> apply(ShadowRepo& repo, const std::optional<Oid>& root, const TreeEdits& edits,
                        TreeStrategy strategy) {
  TreeEditor editor(repo);
  if (root)
    if (auto r = editor.load_root(*root); !r) return std::unexpected(r.error());
  for (const auto& path : edits.removals)
    if (auto r = editor.remove(path); !r) return std::unexpected(r.error());
  for (const auto& u : edits.upserts)
    if (auto r = editor.upsert(u.path, u.mode, u.id); !r) return std::unexpected(r.error());
  auto id = editor.write();
  if (!id) return std::unexpected(id.error());
  return TreeBuild{*id, strategy, edits.upserts.size(), edits.removals.size()};
}

}  // namespace

std::string_view tree_strategy_label(TreeStrategy strategy) {
  switch (strategy) {
    case TreeStrategy::Reused: return "reused";
    case TreeStrategy::Incremental: return "incremental";
    case TreeStrategy::Full: return "full";
  }
  return "full";
}

std::optional<std::uint16_t> tree_entry_mode(std::uint32_t index_mode) {
  switch (index_mode) {
    case 040000:
    case 0100644:
    case 0100755:
    case 0120000:
    case 0160000: return static_cast<std::uint16_t>(index_mode);
    default: return std::nullopt;
  }
}

TreeEdits tree_edits_from_dirty_paths(const SecondaryIndex& index, std::vector<std::string> dirty_paths) {
  TreeEdits edits;
  const auto& entries = index.state().entries;
  for (auto& path : dirty_paths) {
    auto at = index.find(path);
    if (!at) {
      LOG_DEBUG(kTreeTarget, fmt::format("Dirty path not in index, skipping: {}", path));
      continue;
    }
    const auto& entry = entries[*at];
    if (entry.removed()) {
      edits.removals.push_back(std::move(path));
    } else if (auto mode = tree_entry_mode(entry.mode)) {
      edits.upserts.push_back({std::move(path), entry.id, *mode});
    } else {
      log_unsupported(entry.mode, path);
    }
  }
  std::stable_sort(edits.upserts.begin(), edits.upserts.end(),
                   [](const TreeUpsert& a, const TreeUpsert& b) { return a.path < b.path; });
  std::stable_sort(edits.removals.begin(), edits.removals.end());
  return edits;
}

TreeEdits full_tree_edits(const SecondaryIndex& index) {
  TreeEdits edits;
  edits.upserts.reserve(index.size());
  for (const auto& entry : index.state().entries) {
    if (entry.removed()) continue;
    if (auto mode = tree_entry_mode(entry.mode))
      edits.upserts.push_back({std::string(path_of(index, entry)), entry.id, *mode});
    else
      log_unsupported(entry.mode, path_of(index, entry));
  }
  return edits;
}

Result<TreeBuild> build_tree(ShadowRepo& repo, const SecondaryIndex& index, const std::optional<Oid>& parent,
                             std::vector<std::string> dirty_paths, bool force_full_tree_rebuild) {
  std::optional<Oid> previous;
  if (parent) {
    auto tree = graph::commit_tree_id(repo, *parent);
    if (!tree) {
      LOG_WARN(kCommitTarget, fmt::format("Could not resolve tree from parent commit {}: {} (falling back to full build)",
                                          parent->hex(), tree.error().message()));
    } else if (force_full_tree_rebuild) {
      LOG_TRACE(kCommitTarget, "Forcing full tree rebuild");
    } else if (dirty_paths.empty()) {
      LOG_TRACE(kCommitTarget, "Reused previous tree (no dirty paths)");
      return TreeBuild{*tree, TreeStrategy::Reused, 0, 0};
    } else {
      previous = *tree;
    }
  }
  if (previous) {
    // The previous tree must load before the edits are worth making.
    auto found = repo.find_object(*previous);
    std::string problem;
    if (!found) problem = found.error().message();
    else if (!*found) problem = SnapshotError(ObjectError{ObjectError::Kind::NotFound, *previous, {}}).message();
    else if ((*found)->kind != ObjectKind::Tree) problem = "object is not a tree";
    if (!problem.empty()) {
      LOG_WARN(kCommitTarget, fmt::format("Could not load previous tree {}: {} (falling back to full build)",
                                          previous->hex(), problem));
    } else {
      LOG_TRACE(kCommitTarget, fmt::format("Tree-building: incremental build ({} dirty paths)", dirty_paths.size()));
      auto built = apply(repo, previous, tree_edits_from_dirty_paths(index, std::move(dirty_paths)),
                         TreeStrategy::Incremental);
      return built;
    }
  }
  LOG_TRACE(kCommitTarget, fmt::format("Tree-building: full build ({} index entries)", index.size()));
  return apply(repo, std::nullopt, full_tree_edits(index), TreeStrategy::Full);
}

}  // namespace snapvault
