#include "git_access/tree_diff.hpp"

#include <cstring>
#include <deque>

#include "base/utf8.hpp"
#include "git_objects.hpp"

namespace varno::git {

const char* to_string(TreeChangeKind kind) {
  switch (kind) {
    case TreeChangeKind::Added: return "Added";
    case TreeChangeKind::Modified: return "Modified";
    case TreeChangeKind::Deleted: return "Deleted";
  }
  return "Unknown";
}

namespace {

using detail::RawTreeEntry;

// A directory to compare: either side may be absent (the directory exists on
// one side only, so all of its contents are additions or deletions).
struct PendingDirs {
  std::optional<Oid> old_tree;
  std::optional<Oid> new_tree;
  std::string path;
};

class Differ {
 public:
  explicit Differ(git_odb& odb) : odb_(odb) {}

  GitResult<void> run(const Oid& old_root, const Oid& new_root) {
    queue_.push_back({old_root, new_root, std::string()});
    while (!queue_.empty()) {
      PendingDirs dirs = std::move(queue_.front());
      queue_.pop_front();
      if (auto done = compare(dirs); !done) return done;
    }
    return {};
  }

  std::vector<TreeChange> take() { return std::move(changes_); }

 private:
  // Stored entries of one side's tree (the object stays alive while they are
  // used: the names point into its data).
  struct Side {
    OdbObject object;
    std::vector<RawTreeEntry> entries;
  };

  GitResult<Side> load(const std::optional<Oid>& id) {
    Side side;
    if (!id) return side;
    auto tree = detail::read_tree(odb_, *id);
    if (!tree) return std::unexpected(tree.error());
    side.object = std::move(*tree);
    const auto* data = static_cast<const char*>(git_odb_object_data(side.object.get()));
    detail::TreeDataReader reader({data, git_odb_object_size(side.object.get())}, *id);
    RawTreeEntry entry;
    while (true) {
      auto more = reader.next(entry);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      side.entries.push_back(entry);
    }
    return side;
  }

  std::string child_path(const std::string& dir, std::string_view name) const {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path += dir;
    if (!dir.empty()) path += '/';
    path += name;
    return path;
  }

  void record(const std::string& dir, const RawTreeEntry& entry, TreeChangeKind kind) {
    if (!detail::is_regular_mode(entry.mode)) return;
    std::string path = child_path(dir, entry.name);
    if (!base::is_valid_utf8(path)) return;
    std::optional<Oid> id;
    if (kind != TreeChangeKind::Deleted) id = entry.id;
    changes_.push_back(TreeChange{std::move(path), id, kind});
  }

  void only_old(const std::string& dir, const RawTreeEntry& e) {
    if (detail::is_directory_mode(e.mode))
      queue_.push_back({e.id, std::nullopt, child_path(dir, e.name)});
    else
      record(dir, e, TreeChangeKind::Deleted);
  }

  void only_new(const std::string& dir, const RawTreeEntry& e) {
    if (detail::is_directory_mode(e.mode))
      queue_.push_back({std::nullopt, e.id, child_path(dir, e.name)});
    else
      record(dir, e, TreeChangeKind::Added);
  }

  GitResult<void> compare(const PendingDirs& dirs) {
    auto old_side = load(dirs.old_tree);
    if (!old_side) return std::unexpected(old_side.error());
    auto new_side = load(dirs.new_tree);
    if (!new_side) return std::unexpected(new_side.error());
    const auto& a = old_side->entries;
    const auto& b = new_side->entries;
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
      if (j == b.size()) {
        only_old(dirs.path, a[i++]);
        continue;
      }
      if (i == a.size()) {
        only_new(dirs.path, b[j++]);
        continue;
      }
      const int c = detail::compare_tree_entries(a[i], b[j]);
      if (c < 0) {
        only_old(dirs.path, a[i++]);
      } else if (c > 0) {
        only_new(dirs.path, b[j++]);
      } else {
        const RawTreeEntry& o = a[i++];
        const RawTreeEntry& n = b[j++];
        if (detail::is_directory_mode(o.mode)) {
          if (o.id != n.id) queue_.push_back({o.id, n.id, child_path(dirs.path, n.name)});
        } else if (o.id != n.id || detail::canonical_mode(o.mode) != detail::canonical_mode(n.mode)) {
          record(dirs.path, n, TreeChangeKind::Modified);
        }
      }
    }
    return {};
  }

  git_odb& odb_;
  std::deque<PendingDirs> queue_;
  std::vector<TreeChange> changes_;
};

}  // namespace

GitResult<std::vector<TreeChange>> diff_trees(git_repository& repository, const Oid& from, const Oid& to) {
  auto odb = detail::repository_odb(repository);
  if (!odb) return std::unexpected(odb.error());
  auto from_commit = detail::read_object(**odb, from);
  if (!from_commit) return std::unexpected(from_commit.error());
  auto to_commit = detail::read_object(**odb, to);
  if (!to_commit) return std::unexpected(to_commit.error());

  auto new_root = detail::commit_tree_id(*to_commit, to);
  if (!new_root) return std::unexpected(new_root.error());
  if (auto tree = detail::read_tree(**odb, *new_root); !tree) return std::unexpected(tree.error());
  auto old_root = detail::commit_tree_id(*from_commit, from);
  if (!old_root) return std::unexpected(old_root.error());
  if (auto tree = detail::read_tree(**odb, *old_root); !tree) return std::unexpected(tree.error());

  Differ differ(**odb);
  if (*old_root == *new_root) return std::vector<TreeChange>{};
  if (auto done = differ.run(*old_root, *new_root); !done) return std::unexpected(done.error());
  return differ.take();
}

}  // namespace varno::git
