// Linking the nodes that a construction's walks recorded into one tree.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "base/path.hpp"
#include "merkle_tree/merkle_tree.hpp"

namespace merkle_tree {

namespace path = base::path;

namespace {

constexpr std::string_view kTarget = "merkle_tree";

// The embeddable-files log: buffered lines, written in large pieces. A
// failed write is dropped (the lines written so far stay); the descriptor is
// closed on destruction.
class EmbeddableFilesLog {
 public:
  explicit EmbeddableFilesLog(int fd) : fd_(fd) {}
  ~EmbeddableFilesLog() {
    flush();
    if (fd_ >= 0) ::close(fd_);
  }
  EmbeddableFilesLog(const EmbeddableFilesLog&) = delete;
  EmbeddableFilesLog& operator=(const EmbeddableFilesLog&) = delete;

  // False without a log or after a failed write: no line need be made.
  bool wanted() const { return fd_ >= 0 && !failed_; }

  void line(std::string_view text) {
    if (!wanted()) return;
    buf_.append(text);
    buf_.push_back('\n');
    if (buf_.size() >= 65536) flush();
  }

 private:
  void flush() {
    std::size_t done = 0;
    while (!failed_ && done < buf_.size()) {
      const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failed_ = true;
      else done += static_cast<std::size_t>(n);
    }
    buf_.clear();
  }

  int fd_;
  bool failed_ = false;
  std::string buf_;
};

// A tree path's text with its hash, worked out once: linking looks up each
// recorded path and each path's head, and a deep directory chain makes them
// thousands of bytes each.
struct PathKey {
  std::string_view text;
  std::size_t hash = 0;

  static PathKey of(std::string_view text) { return PathKey{text, std::hash<std::string_view>{}(text)}; }
  bool operator==(const PathKey& other) const { return hash == other.hash && text == other.text; }
};

struct PathKeyHash {
  std::size_t operator()(const PathKey& key) const { return key.hash; }
};

using BranchIndex = std::unordered_map<PathKey, BranchKey, PathKeyHash>;

// The text before the last separator of `path`, when what follows it is a name.
std::optional<std::string_view> text_head(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view tail = path.substr(slash + 1);
  if (tail.empty() || tail == ".") return std::nullopt;
  return path.substr(0, slash);
}

// The hashes of the paths `text_of(i)` gives for i below `count`, and of
// their heads (0 where `text_head` finds none). Hashing reads every byte:
// where the paths are long, threads share the work.
struct PathHashes {
  std::vector<std::size_t> whole;
  std::vector<std::size_t> head;
};

constexpr std::size_t kParallelHashBytes = std::size_t{1} << 20;

template <typename TextOf>
PathHashes hash_paths(std::size_t count, bool with_whole, const TextOf& text_of) {
  PathHashes out;
  if (with_whole) out.whole.resize(count);
  out.head.resize(count);
  auto hash_range = [&](std::size_t begin, std::size_t end) {
    const std::hash<std::string_view> hash;
    for (std::size_t i = begin; i < end; ++i) {
      const std::string_view text = text_of(i);
      if (with_whole) out.whole[i] = hash(text);
      if (const auto head = text_head(text)) out.head[i] = hash(*head);
    }
  };
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count && bytes < kParallelHashBytes; ++i) bytes += text_of(i).size();
  if (bytes < kParallelHashBytes) {
    hash_range(0, count);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 64),
                      [&](const tbb::blocked_range<std::size_t>& r) { hash_range(r.begin(), r.end()); });
  }
  return out;
}

// The parent of a tree path: a view into it, or into `copy` where the text
// does not spell the parent out.
std::optional<std::string_view> parent_view(std::string_view tree_path, std::string& copy) {
  if (const auto view = path::parent_in_text(tree_path)) return view;
  auto made = path::parent(tree_path);
  if (!made) return std::nullopt;
  copy = std::move(*made);
  return std::string_view(copy);
}

// The parents of the walk's branches told from their text alone. A path
// "h/n" (n a name) whose text head "h" is a recorded branch that reads
// plainly (every component spelt out once, as base::path::parent_in_text
// requires) has that branch for the parent `parent_view` gives, and reads
// plainly itself; a path of one name reads plainly. Telling it so spares the
// scan of every path, which a deep directory chain makes thousands of bytes
// long each. Where it cannot tell, `parent_view` decides as before.
class TextParents {
 public:
  // `head_hashes[i]`: the hash of the head of `recorded[i]`'s path.
  TextParents(const SlotStore<BranchNode>& branches, const BranchIndex& index, const std::vector<BranchKey>& recorded,
              const std::vector<std::size_t>& head_hashes)
      : branches_(branches), index_(index) {
    std::uint32_t slots = 0;
    for (const BranchKey key : recorded) slots = std::max(slots, key.index + 1);
    entries_.resize(slots);
    for (std::size_t i = 0; i < recorded.size(); ++i) {
      entries_[recorded[i].index].version = recorded[i].version;
      entries_[recorded[i].index].head_hash = head_hashes[i];
    }
    for (const BranchKey key : recorded) resolve(key);
  }

  // The recorded branch that is the parent of `path` (a file's or a
  // branch's), or nothing where `parent_view` must decide; `head_hash` is
  // the hash of the head of `path`.
  std::optional<BranchKey> parent_of(std::string_view path, std::size_t head_hash) const {
    const auto head = indexed_head(path, head_hash);
    if (!head) return std::nullopt;
    const Entry* e = entry(*head);
    if (!e || e->state != State::Plain) return std::nullopt;
    return head;
  }

  // The same for a recorded branch, told once when made.
  std::optional<BranchKey> parent_of_branch(BranchKey key) const {
    const Entry* e = entry(key);
    if (!e || e->state != State::Plain) return std::nullopt;
    return e->parent;
  }

 private:
  enum class State : std::uint8_t { Unknown, Plain, NotPlain };
  struct Entry {
    std::uint32_t version = 0;  // of the recorded branch in this slot; 0 for none
    State state = State::Unknown;
    std::optional<BranchKey> parent;  // its text head's branch
    std::size_t head_hash = 0;         // of its path's head
  };

  const Entry* entry(BranchKey key) const {
    if (key.index >= entries_.size() || entries_[key.index].version != key.version) return nullptr;
    return &entries_[key.index];
  }

  // The indexed branch spelt by the text before the last separator of
  // `path`, when what follows it is a name.
  std::optional<BranchKey> indexed_head(std::string_view path, std::size_t head_hash) const {
    const auto head = text_head(path);
    if (!head) return std::nullopt;
    const auto it = index_.find(PathKey{*head, head_hash});
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  // Tells `key` and the branches above it, without recursion: a chain is
  // thousands of branches long.
  void resolve(BranchKey key) {
    pending_.clear();
    State found = State::NotPlain;
    for (BranchKey cur = key;;) {
      Entry& e = entries_[cur.index];
      if (e.state != State::Unknown) {
        found = e.state;
        break;
      }
      const std::string& p = branches_.at(cur).path;
      if (p.find('/') == std::string::npos) {
        e.state = found = p.empty() ? State::NotPlain : State::Plain;
        break;
      }
      const auto head = indexed_head(p, e.head_hash);
      if (!head || !entry(*head)) {
        e.state = found = State::NotPlain;
        break;
      }
      e.parent = head;
      pending_.push_back(cur);
      cur = *head;
    }
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) entries_[it->index].state = found;
  }

  const SlotStore<BranchNode>& branches_;
  const BranchIndex& index_;
  std::vector<Entry> entries_;
  std::vector<BranchKey> pending_;
};

}  // namespace

std::expected<Digest, MerkleError> MerkleTree::final_construction(int log_fd) {
  EmbeddableFilesLog log(log_fd);
  LOG_DEBUG(kTarget, "Starting final construction");
  LOG_DEBUG(kTarget, "Updated branch hashes");

  const BranchKey top = branches.insert(BranchNode::make(/*is_top_root=*/true));
  root = top;
  for (const auto& [name, dir] : roots) {
    BranchNode b;
    b.path = name;
    b.hash.reset();
    b.dirty = true;
    const BranchKey key = branches.insert(std::move(b));
    branches.at(top).children[name] = NodeKey::branch(key);
  }

  // Tree path to branch; a later slot wins over an earlier one of the same
  // path. The keys are views of the paths the nodes keep, valid while no
  // branch is inserted: the paths of a deep tree are thousands of bytes each.
  std::vector<BranchKey> recorded;
  std::vector<const BranchNode*> recorded_nodes;
  recorded.reserve(branches.size());
  recorded_nodes.reserve(branches.size());
  branches.for_each([&](BranchKey key, const BranchNode& b) {
    recorded.push_back(key);
    recorded_nodes.push_back(&b);
  });
  const PathHashes branch_hashes = hash_paths(
      recorded.size(), /*with_whole=*/true, [&](std::size_t i) -> std::string_view { return recorded_nodes[i]->path; });
  BranchIndex index;
  index.reserve(branches.size());
  const std::size_t indexed = branches.size();
  for (std::size_t i = 0; i < recorded.size(); ++i)
    index[PathKey{recorded_nodes[i]->path, branch_hashes.whole[i]}] = recorded[i];

  // The directories of files whose own directory the walk did not record,
  // made here and inserted once the files are linked, in the order made: the
  // same slots as inserting each at once.
  std::deque<BranchNode> made;
  std::unordered_map<std::string_view, std::size_t> made_index;
  std::string parent_copy;
  std::string grand_copy;
  const TextParents text_parents(branches, index, recorded, branch_hashes.head);
  std::vector<FileKey> file_keys;
  std::vector<const FileNode*> file_nodes;
  file_keys.reserve(files.size());
  file_nodes.reserve(files.size());
  files.for_each([&](FileKey key, const FileNode& f) {
    file_keys.push_back(key);
    file_nodes.push_back(&f);
  });
  const PathHashes file_hashes = hash_paths(
      file_nodes.size(), /*with_whole=*/false, [&](std::size_t i) -> std::string_view { return file_nodes[i]->path; });
  for (std::size_t i = 0; i < file_nodes.size(); ++i) {
    const FileKey key = file_keys[i];
    const FileNode& f = *file_nodes[i];
    const auto name = path::last_component(f.path);
    if (const auto known = text_parents.parent_of(f.path, file_hashes.head[i])) {
      if (!name->is_normal()) continue;
      branches.at(*known).children[std::string(name->text)] = NodeKey::file(key);
      if (log.wanted()) log.line(path::display(f.path));
      continue;
    }
    const auto parent = parent_view(f.path, parent_copy);
    if (!parent || !name->is_normal()) continue;
    if (auto it = index.find(PathKey::of(*parent)); it != index.end()) {
      branches.at(it->second).children[std::string(name->text)] = NodeKey::file(key);
    } else if (auto m = made_index.find(*parent); m != made_index.end()) {
      made[m->second].children[std::string(name->text)] = NodeKey::file(key);
    } else {
      BranchNode& b = made.emplace_back();
      b.path = *parent;
      b.children.emplace(std::string(name->text), NodeKey::file(key));
      b.hash.reset();
      b.dirty = true;
      if (const auto grand = parent_view(b.path, grand_copy)) {
        const BranchNode* gb = nullptr;
        if (auto g = index.find(PathKey::of(*grand)); g != index.end()) gb = branches.get(g->second);
        else if (auto g = made_index.find(*grand); g != made_index.end()) gb = &made[g->second];
        if (gb && gb->ignore) {
          auto abs = lookup_path(b.path);
          if (!abs) base::panic("a recorded directory has no absolute path");
          b.ignore = gb->ignore->add_child(*abs).first;
        }
      }
      made_index.emplace(b.path, made.size() - 1);
    }
    if (log.wanted()) log.line(path::display(f.path));
  }
  if (!made.empty()) {
    // Inserting may move the nodes the views look into: the index is made
    // again, in the order it was filled.
    made_index.clear();
    std::vector<BranchKey> made_keys;
    made_keys.reserve(made.size());
    for (BranchNode& b : made) made_keys.push_back(branches.insert(std::move(b)));
    made.clear();
    index = BranchIndex();
    index.reserve(indexed);
    for (std::size_t i = 0; i < recorded.size(); ++i)
      index[PathKey{branches.at(recorded[i]).path, branch_hashes.whole[i]}] = recorded[i];
    for (const BranchKey key : made_keys) index.emplace(PathKey::of(branches.at(key).path), key);
  }

  for (const auto& [dir_key, key] : index) {
    const std::string_view dir = dir_key.text;
    const auto name = path::last_component(dir);
    if (const auto known = text_parents.parent_of_branch(key)) {
      if (name->is_normal()) branches.at(*known).children[std::string(name->text)] = NodeKey::branch(key);
      continue;
    }
    const auto parent = parent_view(dir, parent_copy);
    if (!parent || !name || !name->is_normal()) continue;
    auto it = index.find(PathKey::of(*parent));
    if (it == index.end())
      return std::unexpected(MerkleError::make(MerkleError::Kind::MissingParentBranch, path::display(dir)));
    branches.at(it->second).children[std::string(name->text)] = NodeKey::branch(key);
  }

  if (auto it = index.find(PathKey::of("")); it != index.end()) {
    update_branch_hashes(it->second);
    root = it->second;
  } else {
    root = branches.insert(BranchNode::make(/*is_top_root=*/false));
  }
  const BranchNode& chosen = branches.at(*root);
  if (!chosen.hash) base::panic("root hash cannot be None");
  return *chosen.hash;
}

}  // namespace merkle_tree
