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

// git's tree order: names compared as bytes, a directory's name as if it
// ended in "/". A file and a directory of the same name are different names.
int compare_entries(const RawTreeEntry& a, const RawTreeEntry& b) {
  const std::size_t n = std::min(a.name.size(), b.name.size());
  if (int c = std::memcmp(a.name.data(), b.name.data(), n); c != 0) return c;
  const auto tail = [n](const RawTreeEntry& e) -> unsigned {
    if (n < e.name.size()) return static_cast<unsigned char>(e.name[n]);
    return detail::is_directory_mode(e.mode) ? '/' : 0;
  };
  const unsigned ta = tail(a), tb = tail(b);
  return ta < tb ? -1 : (ta > tb ? 1 : 0);
}

// What a comparison reports: the regular files that changed (read down to
// every file of an added or deleted directory), or only where the trees
// differ (an added or deleted directory is one path, and any kind of entry
// counts).
enum class Report : std::uint8_t { RegularFiles, DifferingPaths };

class Differ {
 public:
  Differ(git_repository& repo, git_odb& odb, Report report) : repo_(repo), odb_(odb), report_(report) {}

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
  DifferingPaths take_paths() {
    if (!only_file_edits_) file_edits_.clear();
    return DifferingPaths{std::move(paths_), std::move(file_edits_), unchanged_subtrees_};
  }

 private:
  // Stored entries of one side's tree (the object stays alive while they are
  // used: the names point into its data).
  struct Side {
    OdbObject object;
    Tree tree;
    std::vector<RawTreeEntry> entries;
  };

  GitResult<Side> load(const std::optional<Oid>& id) {
    Side side;
    if (!id) return side;
    if (report_ == Report::DifferingPaths) return load_parsed(*id);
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

  // Through the library's object cache: a commit chain meets the same trees
  // again (a commit's tree is its child's parent tree), and the comparison
  // that the paths narrow then finds them parsed.
  GitResult<Side> load_parsed(const Oid& id) {
    Side side;
    const git_oid gid = id.to_git();
    git_tree* raw = nullptr;
    if (int rc = git_tree_lookup(&raw, &repo_, &gid); rc < 0) return std::unexpected(last_git_error(rc));
    side.tree.reset(raw);
    const std::size_t count = git_tree_entrycount(raw);
    side.entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const git_tree_entry* entry = git_tree_entry_byindex(raw, i);
      side.entries.push_back(RawTreeEntry{static_cast<std::uint32_t>(git_tree_entry_filemode_raw(entry)),
                                          git_tree_entry_name(entry), Oid::from_git(*git_tree_entry_id(entry))});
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
    if (report_ == Report::DifferingPaths) {
      paths_.push_back(child_path(dir, entry.name));
      file_edits_.clear();
      only_file_edits_ = false;
      return;
    }
    if (!detail::is_regular_mode(entry.mode)) return;
    std::string path = child_path(dir, entry.name);
    if (!base::is_valid_utf8(path)) return;
    std::optional<Oid> id;
    if (kind != TreeChangeKind::Deleted) id = entry.id;
    changes_.push_back(TreeChange{std::move(path), id, kind});
  }

  void only_old(const std::string& dir, const RawTreeEntry& e) {
    if (detail::is_directory_mode(e.mode) && report_ == Report::RegularFiles)
      queue_.push_back({e.id, std::nullopt, child_path(dir, e.name)});
    else
      record(dir, e, TreeChangeKind::Deleted);
  }

  void only_new(const std::string& dir, const RawTreeEntry& e) {
    if (detail::is_directory_mode(e.mode) && report_ == Report::RegularFiles)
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
      const int c = compare_entries(a[i], b[j]);
      if (c < 0) {
        only_old(dirs.path, a[i++]);
      } else if (c > 0) {
        only_new(dirs.path, b[j++]);
      } else {
        const RawTreeEntry& o = a[i++];
        const RawTreeEntry& n = b[j++];
        if (detail::is_directory_mode(o.mode)) {
          if (o.id != n.id) queue_.push_back({o.id, n.id, child_path(dirs.path, n.name)});
          else ++unchanged_subtrees_;
        } else if (report_ == Report::DifferingPaths && only_file_edits_ && o.id != n.id &&
                   detail::is_regular_mode(o.mode) && detail::is_regular_mode(n.mode)) {
          paths_.push_back(child_path(dirs.path, n.name));
          file_edits_.push_back({o.id, n.id});
        } else if (o.id != n.id || mode_key(o.mode) != mode_key(n.mode)) {
          record(dirs.path, n, TreeChangeKind::Modified);
        }
      }
    }
    return {};
  }

  // Differing paths keep every mode change: the comparison they narrow
  // decides which of them matter.
  std::uint32_t mode_key(std::uint32_t mode) const {
    return report_ == Report::DifferingPaths ? mode : detail::canonical_mode(mode);
  }

  git_repository& repo_;
  git_odb& odb_;
  Report report_;
  std::deque<PendingDirs> queue_;
  std::vector<TreeChange> changes_;
  std::vector<std::string> paths_;
  std::vector<std::pair<Oid, Oid>> file_edits_;
  bool only_file_edits_ = true;  // so far, every differing path is a regular file with new contents
  std::size_t unchanged_subtrees_ = 0;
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

  Differ differ(repository, **odb, Report::RegularFiles);
  if (*old_root == *new_root) return std::vector<TreeChange>{};
  if (auto done = differ.run(*old_root, *new_root); !done) return std::unexpected(done.error());
  return differ.take();
}

GitResult<DifferingPaths> differing_paths(git_repository& repository, const Oid& old_tree, const Oid& new_tree) {
  if (old_tree == new_tree) return DifferingPaths{};
  auto odb = detail::repository_odb(repository);
  if (!odb) return std::unexpected(odb.error());
  Differ differ(repository, **odb, Report::DifferingPaths);
  if (auto done = differ.run(old_tree, new_tree); !done) return std::unexpected(done.error());
  return differ.take_paths();
}

}  // namespace varno::git
