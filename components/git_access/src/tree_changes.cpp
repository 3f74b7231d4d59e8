#include "tree_changes.hpp"

namespace varno::git::detail {

namespace {

// libgit2 compares kinds of entries by the mode without its permission bits.
constexpr std::uint32_t kPermissionBits = 0777;

std::uint32_t kind_of(std::uint32_t mode) { return mode & ~kPermissionBits; }

GitResult<std::shared_ptr<const StoredTree>> load_tree(git_odb& odb, const Oid& id) {
  auto object = read_unchecked(odb, id);
  if (!object) return std::unexpected(object.error());
  if (object->type() != GIT_OBJECT_TREE) return std::unexpected(not_a_tree(id, object->type()));
  auto tree = std::make_shared<StoredTree>();
  tree->object = std::move(*object);
  // Entries take at least 28 bytes: a mode, a space, a name, a NUL, an id.
  tree->entries.reserve(tree->object.bytes().size() / 28);
  TreeDataReader reader(tree->object.bytes(), id);
  RawTreeEntry entry;
  while (true) {
    auto more = reader.next(entry);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    tree->entries.push_back(entry);
  }
  return std::shared_ptr<const StoredTree>(std::move(tree));
}

// A directory being compared: either side may be absent. Its entries' paths
// are `prefix_size` bytes of the walk's path, then their names.
struct Frame {
  std::shared_ptr<const StoredTree> old_tree;
  std::shared_ptr<const StoredTree> new_tree;
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t prefix_size = 0;
};

// Depth first, so that deltas come in the order of their whole paths; an
// explicit stack, so that a deep tree cannot exhaust the thread's stack.
class Walk {
 public:
  Walk(TreeCache& cache, git_odb& odb) : cache_(cache), odb_(odb) {}

  GitResult<std::vector<FileDelta>> run(std::shared_ptr<const StoredTree> old_root,
                                        std::shared_ptr<const StoredTree> new_root) {
    stack_.push_back(Frame{std::move(old_root), std::move(new_root), 0, 0, 0});
    static const std::vector<RawTreeEntry> kNone;
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      const auto& a = frame.old_tree ? frame.old_tree->entries : kNone;
      const auto& b = frame.new_tree ? frame.new_tree->entries : kNone;
      if (frame.i == a.size() && frame.j == b.size()) {
        stack_.pop_back();
        continue;
      }
      path_.resize(frame.prefix_size);
      const int c = frame.i == a.size() ? 1 : frame.j == b.size() ? -1 : compare_tree_entries(a[frame.i], b[frame.j]);
      GitResult<void> done;
      if (c < 0) {
        done = only_old(a[frame.i++]);
      } else if (c > 0) {
        done = only_new(b[frame.j++]);
      } else {
        const RawTreeEntry& o = a[frame.i++];
        const RawTreeEntry& n = b[frame.j++];
        done = both(o, n);
      }
      if (!done) return std::unexpected(done.error());
    }
    return std::move(deltas_);
  }

 private:
  // Pushing may move the frames: nothing of the current one is used after.
  GitResult<void> descend(std::string_view name, const Oid* old_id, const Oid* new_id) {
    std::shared_ptr<const StoredTree> old_tree, new_tree;
    for (auto [id, out] : {std::pair{old_id, &old_tree}, std::pair{new_id, &new_tree}}) {
      if (id == nullptr) continue;
      auto tree = cache_.read(odb_, *id);
      if (!tree) return std::unexpected(tree.error());
      *out = std::move(*tree);
    }
    path_.append(name);
    path_.push_back('/');
    stack_.push_back(Frame{std::move(old_tree), std::move(new_tree), 0, 0, path_.size()});
    return {};
  }

  GitResult<void> only_old(const RawTreeEntry& e) {
    if (is_directory_mode(e.mode)) return descend(e.name, &e.id, nullptr);
    deleted(e);
    return {};
  }

  GitResult<void> only_new(const RawTreeEntry& e) {
    if (is_directory_mode(e.mode)) return descend(e.name, nullptr, &e.id);
    added(e);
    return {};
  }

  GitResult<void> both(const RawTreeEntry& o, const RawTreeEntry& n) {
    // Equal names in tree order: both directories, or neither.
    if (is_directory_mode(o.mode)) return o.id == n.id ? GitResult<void>() : descend(n.name, &o.id, &n.id);
    if (kind_of(o.mode) != kind_of(n.mode)) {
      deleted(o);
      added(n);
    } else if (o.id == n.id && o.mode == n.mode && !o.id.is_zero()) {
      // unchanged
    } else if (!is_gitlink_mode(n.mode)) {
      std::string path = path_ + std::string(n.name);
      deltas_.push_back(FileDelta{DeltaStatus::Modified, DeltaSide{path, o.mode, o.id}, DeltaSide{path, n.mode, n.id}});
    }
    return {};
  }

  void added(const RawTreeEntry& e) {
    std::string path = path_ + std::string(e.name);
    deltas_.push_back(FileDelta{DeltaStatus::Added, DeltaSide{path, 0, Oid{}}, DeltaSide{path, e.mode, e.id}});
  }

  void deleted(const RawTreeEntry& e) {
    std::string path = path_ + std::string(e.name);
    deltas_.push_back(FileDelta{DeltaStatus::Deleted, DeltaSide{path, e.mode, e.id}, DeltaSide{path, 0, Oid{}}});
  }

  TreeCache& cache_;
  git_odb& odb_;
  std::vector<Frame> stack_;
  std::string path_;
  std::vector<FileDelta> deltas_;
};

}  // namespace

GitResult<std::shared_ptr<const StoredTree>> TreeCache::read(git_odb& odb, const Oid& id) {
  if (auto it = current_.find(id); it != current_.end()) return it->second;
  if (auto it = previous_.find(id); it != previous_.end()) {
    auto tree = it->second;
    current_.emplace(id, tree);
    return tree;
  }
  auto tree = load_tree(odb, id);
  if (!tree) return tree;
  current_.emplace(id, *tree);
  return tree;
}

void TreeCache::next_commit() {
  previous_ = std::move(current_);
  current_.clear();
}

GitResult<std::vector<FileDelta>> tree_changes(TreeCache& cache, git_odb& odb,
                                               const std::shared_ptr<const StoredTree>& old_root,
                                               const std::shared_ptr<const StoredTree>& new_root) {
  return Walk(cache, odb).run(old_root, new_root);
}

}  // namespace varno::git::detail
