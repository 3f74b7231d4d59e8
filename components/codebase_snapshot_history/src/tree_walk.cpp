/*
 * Compares two git trees and hands the objects that are new or changed in the second one to a
 * sink, each tree before its contents. walk_tree_diff loads both trees, adds the directory's
 * ignore rules, offers the tree itself and then merges the two entry lists; enter_directory calls
 * it again for a subdirectory. WalkContext carries the shared state: the stack of ignore layers,
 * the depth, the resume point and last_path. When the sink has no room the walk unwinds with
 * Paused, and last_path names the last object dealt with, in the form that resume_path is compared
 * against.
 */
#include "codebase_snapshot_history/tree_walk.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "git_access/history_repository.hpp"
#include "git_access/object_database.hpp"
#include "git_access/raw_objects.hpp"

namespace codebase_snapshot_history {
namespace {

constexpr std::string_view kTarget = "codebase_snapshot_history::walk";
constexpr std::uint32_t kDirMode = 0040000;
constexpr std::uint32_t kGitlinkMode = 0160000;
constexpr std::string_view kEmptyTreeHex = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

using varno::git::DecodedTreeEntry;

snapvault::Oid store_id(const GitOid& id) { return snapvault::Oid{id.bytes}; }
// The mask 0170000 keeps the file type and drops the permission bits: 0100644 becomes 0100000, a
// regular file, and so is neither a directory nor a gitlink.
bool is_dir(const DecodedTreeEntry& e) { return (e.mode & 0170000) == kDirMode; }
bool is_gitlink(const DecodedTreeEntry& e) { return (e.mode & 0170000) == kGitlinkMode; }

CycleError read_error(const GitOid& id, std::string message) {
  return HistoryObjectError{HistoryObjectError::Kind::Read, ObjectKind::Blob, id.hex(), std::move(message)};
}
std::string not_found_text(const GitOid& id) { return "An object with id " + id.hex() + " could not be found"; }

CycleError tree_decode_error(const GitOid& id) {
  return HistoryObjectError{HistoryObjectError::Kind::Decode, ObjectKind::Tree, id.hex(), "object parsing failed"};
}

ObjectKind kind_of(git_object_t type) {
  switch (type) {
    case GIT_OBJECT_TREE: return ObjectKind::Tree;
    case GIT_OBJECT_COMMIT: return ObjectKind::Commit;
    case GIT_OBJECT_TAG: return ObjectKind::Tag;
    default: return ObjectKind::Blob;
  }
}

// Git tree order: bytewise, a directory's name as if followed by "/".
int tree_order(const DecodedTreeEntry& a, const DecodedTreeEntry& b) {
  const std::size_t n = std::min(a.name.size(), b.name.size());
  if (int r = std::memcmp(a.name.data(), b.name.data(), n); r != 0) return r;
  // When one name is a prefix of the other, the next byte decides, and a name that has ended
  // counts as '/' for a directory and 0 for anything else. The file src.c sorts before the
  // directory src, since '.' is 46 and '/' is 47. A file and a directory both named src do not
  // compare equal, so merge_entries sees a deletion and an addition.
  const unsigned c1 = a.name.size() > n ? static_cast<unsigned char>(a.name[n]) : (is_dir(a) ? '/' : 0u);
  const unsigned c2 = b.name.size() > n ? static_cast<unsigned char>(b.name[n]) : (is_dir(b) ? '/' : 0u);
  return c1 < c2 ? -1 : c1 > c2 ? 1 : 0;
}

// The raw bytes of a tree; the empty tree needs no lookup, and one the
// source packs hold is read from them.
std::expected<std::vector<std::uint8_t>, CycleError> load_tree_buffer(WalkContext& context, const GitOid& id) {
  if (id.hex() == kEmptyTreeHex) return std::vector<std::uint8_t>{};
  // No result here is not an error; the tree is then looked up through the repository.
  if (auto stored = context.sink.read_stored(store_id(id), ObjectKind::Tree)) return std::move(*stored);
  auto object = varno::git::read_odb_object(context.odb, id);
  if (!object) return std::unexpected(read_error(id, object.error().text));
  if (!*object) return std::unexpected(read_error(id, not_found_text(id)));
  // An id may name another kind of object than its tree entry claims, and those bytes must not
  // reach the tree decoder.
  if ((*object)->type != GIT_OBJECT_TREE)
    return std::unexpected(read_error(id, "the requested type does not match the type in the ODB"));
  return std::move((*object)->bytes);
}

std::expected<std::vector<DecodedTreeEntry>, CycleError> decode(const std::vector<std::uint8_t>& bytes,
                                                                const GitOid& id) {
  auto entries = varno::git::decode_tree(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), id);
  if (!entries) return std::unexpected(tree_decode_error(id));
  return std::move(*entries);
}

// Pushes the layer of this directory's `.dorvilignore`, if it has a usable one.
std::expected<bool, CycleError> push_ignore_layer(WalkContext& context, const std::vector<DecodedTreeEntry>& entries,
                                                  const std::string& path) {
  // A true result obliges the caller to pop one layer later; the false returns leave the stack as
  // it was. A failed repository read is an error, while a blob that is absent or of another type
  // just means no layer.
  for (const DecodedTreeEntry& entry : entries) {
    if (entry.name != ".dorvilignore" || is_dir(entry)) continue;
    auto object = varno::git::read_odb_object(context.odb, entry.id);
    if (!object) return std::unexpected(read_error(entry.id, object.error().text));
    if (!*object) {
      LOG_DEBUG(kTarget, "skipping .dorvilignore \u2014 blob missing from local ODB", {"blob", entry.id.hex()});
      return false;
    }
    if ((*object)->type != GIT_OBJECT_BLOB) {
      LOG_WARN(kTarget, ".dorvilignore tree entry points to a non-blob; ignoring layer", {"blob", entry.id.hex()},
               {"actual_kind", varno::git::object_type_name((*object)->type)});
      return false;
    }
    const auto& bytes = (*object)->bytes;
    // The directory src passes "src/" as its prefix, and the root passes none.
    context.layers.push_back(IgnoreLayer::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                                path.empty() ? std::nullopt : std::optional<std::string>(path + "/"),
                                                std::nullopt));
    return true;
  }
  return false;
}

enum class VisitKind : std::uint8_t { AddedBlob, ChangedBlob, AddedTree, ChangedTree };

// Borrows the path and id, and the path is the walk's shared buffer, so a Visit must not outlive
// the handle_object call it is made for. tree_bytes has to be set for the tree kinds, where
// handle_object reads it unchecked.
struct Visit {
  VisitKind kind;
  const std::string& path;
  const GitOid& id;
  const std::vector<std::uint8_t>* tree_bytes = nullptr;

  bool is_tree() const { return kind == VisitKind::AddedTree || kind == VisitKind::ChangedTree; }
};

// The slash puts a tree's checkpoint in walk order: "src/" sorts after the file "src.c" and before
// "src/a". The root tree gives an empty string.
std::string checkpoint_path_of(const Visit& visit) {
  if (visit.is_tree() && !visit.path.empty()) return visit.path + "/";
  return visit.path;
}

// Whether the resume point still hides this object; passes it otherwise.
bool before_resume_point(WalkContext& context, const Visit& visit) {
  // After the first object beyond the point, later ones pass without a comparison. That relies on
  // paths being visited in ascending order. resume_path must hold a value while `passed` is false.
  if (context.passed) return false;
  const std::string& resume = *context.resume_path;
  bool skip;
  // With resume point "src/a.cpp", the tree src is hidden because "src/" sorts before it, and the
  // blob src/a.cpp because it is equal; src/b.cpp is the first to pass. The root counts as hidden,
  // since its path sorts before all others.
  if (visit.is_tree()) skip = visit.path.empty() || visit.path + "/" <= resume;
  else skip = visit.path <= resume;
  if (!skip) context.passed = true;
  return skip;
}

// Ignore rules, resume point, size limit and free room are tested in that order before anything is
// written. last_path moves at the very end, so an object that caused a pause is not recorded and
// comes up again on resuming. Ignored and skipped blobs leave last_path alone too.
std::expected<WalkOutcome, CycleError> handle_object(WalkContext& context, const Visit& visit) {
  const std::uint64_t max = context.sink.max_pack_size_bytes();
  // Subdirectories were matched in enter_directory before their trees were loaded, so only blobs
  // are matched here.
  if (!visit.is_tree() && ignore_layers_match(context.layers, visit.path, false)) {
    ++context.files_ignored;
    return WalkOutcome::Complete;
  }
  if (before_resume_point(context, visit)) return WalkOutcome::Complete;

  if (visit.is_tree()) {
    const std::uint64_t size = visit.tree_bytes->size();
    // An oversized tree ends the walk with an error, whereas an oversized blob is just listed in
    // context.skipped.
    if (size > max) return std::unexpected(HistoryPackError::too_large(store_id(visit.id), ObjectKind::Tree, size));
    if (context.sink.would_overflow(size)) return WalkOutcome::Paused;
    auto added = context.sink.add_object_with_data(ObjectKind::Tree, store_id(visit.id), *visit.tree_bytes);
    if (!added) return std::unexpected(std::move(added.error()));
  } else {
    const snapvault::Oid id = store_id(visit.id);
    // A blob the source packs hold needs no lookup through the repository:
    // its entry (or its delta's first bytes) gives the size.
    const std::optional<SourceEntry> whole = context.sink.find_whole_entry(id);
    const std::optional<DeltaResolver::Probe> delta = whole ? std::nullopt : context.sink.find_delta(id);
    std::uint64_t size = 0;
    if (whole) {
      size = whole->header.size;
    } else if (delta) {
      size = delta->size;
    } else {
      auto header = varno::git::read_object_header(context.odb, visit.id);
      // A failed lookup is listed as Unreadable and an empty one as Missing. Both carry size 0,
      // because the real size is not known.
      if (!header || !*header) {
        context.skipped.push_back({visit.path, id,
                                   header ? SkippedObject::Reason::Missing : SkippedObject::Reason::Unreadable, 0});
        return WalkOutcome::Complete;
      }
      size = (*header)->size;
    }
    // Tested before the room check, since an object larger than a whole pack could otherwise pause
    // the walk again and again.
    if (size > max) {
      context.skipped.push_back({visit.path, id, SkippedObject::Reason::TooLarge, size});
      return WalkOutcome::Complete;
    }
    if (context.sink.would_overflow(size)) return WalkOutcome::Paused;
    // A blob the sink already holds is not written twice, but it still moves last_path on.
    if (!context.sink.contains(id)) {
      // Whole entries are copied; deltas are rebuilt from the source packs;
      // anything else is read through the repository.
      auto copied = whole   ? context.sink.copy_entry(id, *whole)
                    : delta ? context.sink.write_resolved_delta(id)
                            : std::expected<bool, CycleError>(false);
      if (!copied) return std::unexpected(std::move(copied.error()));
      // False is not a failure; it sends the blob to the repository. At this point its size is
      // already known from one source or another, so an absent object is an error and no longer a
      // skip.
      if (!*copied) {
        auto object = varno::git::read_odb_object(context.odb, visit.id);
        if (!object) return std::unexpected(read_error(visit.id, object.error().text));
        if (!*object) return std::unexpected(read_error(visit.id, not_found_text(visit.id)));
        auto written = context.sink.write_checked_object(kind_of((*object)->type), id, (*object)->bytes);
        if (!written) return std::unexpected(std::move(written.error()));
      }
    }
  }
  context.last_path = checkpoint_path_of(visit);
  return WalkOutcome::Complete;
}

// A directory present in the tree: ignored, hidden by the resume point, or walked.
std::expected<WalkOutcome, CycleError> enter_directory(WalkContext& context, const std::optional<GitOid>& base,
                                                       const GitOid& tree, std::string& path) {
  // An ignored directory is never loaded, so it adds one to dirs_ignored whatever it contains, and
  // its files are not counted.
  if (ignore_layers_match(context.layers, path, true)) {
    ++context.dirs_ignored;
    return WalkOutcome::Complete;
  }
  // Decided from the path alone, which spares a resumed walk from reading trees that lie fully
  // behind it.
  if (!context.passed && directory_wholly_before(path, *context.resume_path)) return WalkOutcome::Complete;
  // Each level of nesting is a level of recursion, so the limit keeps a very deep tree from
  // exhausting the call stack.
  if (context.depth >= kMaxTreeDepth)
    return std::unexpected(HistoryObjectError{HistoryObjectError::Kind::Decode, ObjectKind::Tree, tree.hex(),
                                              fmt::format("tree nesting deeper than {} levels", kMaxTreeDepth)});
  ++context.depth;
  auto outcome = walk_tree_diff(context, base, tree, path, base ? WalkMode::Changed : WalkMode::Added);
  // Runs for errors and pauses as well, so the depth is right again for the caller.
  --context.depth;
  return outcome;
}

std::expected<WalkOutcome, CycleError> handle_added_entry(WalkContext& context, const DecodedTreeEntry& entry,
                                                          std::string& path) {
  // A gitlink names a commit that belongs to another repository, so there is no object to fetch
  // here.
  if (is_gitlink(entry)) return WalkOutcome::Complete;
  if (is_dir(entry)) return enter_directory(context, std::nullopt, entry.id, path);
  return handle_object(context, Visit{VisitKind::AddedBlob, path, entry.id});
}

std::expected<WalkOutcome, CycleError> handle_pair(WalkContext& context, const DecodedTreeEntry& base,
                                                   const DecodedTreeEntry& entry, std::string& path) {
  // Equal ids mean equal content, so a whole unchanged subtree is cut off without being read. A
  // change of mode alone shows up in the parent tree, not in this object.
  if (base.id == entry.id || is_gitlink(base) || is_gitlink(entry)) return WalkOutcome::Complete;
  if (is_dir(base) && is_dir(entry)) return enter_directory(context, base.id, entry.id, path);
  return handle_object(context, Visit{VisitKind::ChangedBlob, path, entry.id});
}

std::expected<WalkOutcome, CycleError> merge_entries(WalkContext& context, const std::vector<DecodedTreeEntry>& base,
                                                     const std::vector<DecodedTreeEntry>& tree, std::string& path) {
  // One path buffer serves the whole walk. Each entry's name is appended to it and cut off again
  // at this length.
  const std::size_t dir_length = path.size();
  std::size_t b = 0;
  for (std::size_t t = 0; t < tree.size(); ++t) {
    const DecodedTreeEntry& entry = tree[t];
    while (b < base.size() && tree_order(base[b], entry) < 0) ++b;  // deletions are not uploaded
    // Both lists are in tree order, so one forward pass pairs them. With base a, b, d and tree b,
    // c, d, the entry a is passed over, b and d are paired, and c is added.
    const bool paired = b < base.size() && tree_order(base[b], entry) == 0;
    if (dir_length != 0) path += '/';
    path += entry.name;
    auto outcome = paired ? handle_pair(context, base[b], entry, path) : handle_added_entry(context, entry, path);
    // Done before the outcome is looked at, so the caller gets its path back on an early return
    // too.
    path.resize(dir_length);
    if (paired) ++b;
    if (!outcome || *outcome == WalkOutcome::Paused) return outcome;
  }
  return WalkOutcome::Complete;
}

}  // namespace

// True if everything under dir_path sorts before resume_path, comparing with the '/' that follows
// the directory name. For src, a resume point of "src0/x" gives true because '0' is above '/',
// while "src/a" lies inside and "src.c" sorts ahead of the contents, so both give false.
bool directory_wholly_before(std::string_view dir_path, std::string_view resume_path) {
  if (resume_path.starts_with(dir_path)) {
    return resume_path.size() > dir_path.size() && static_cast<unsigned char>(resume_path[dir_path.size()]) > '/';
  }
  // Neither path continues the directory's name here, so plain order settles it for the whole
  // subtree: lib lies before "src/a", tools does not.
  return dir_path < resume_path;
}

// Both trees are loaded and decoded before the context's layers or checkpoint are touched, so a
// broken tree on either side fails early. Without a base the base list stays empty and each entry
// counts as added. `path` is the directory being walked, empty for the root, and comes back
// unchanged.
std::expected<WalkOutcome, CycleError> walk_tree_diff(WalkContext& context, const std::optional<GitOid>& base,
                                                      const GitOid& tree, std::string& path, WalkMode mode) {
  if (base && *base == tree) return WalkOutcome::Complete;
  std::vector<std::uint8_t> base_bytes;
  if (base) {
    auto loaded = load_tree_buffer(context, *base);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    base_bytes = std::move(*loaded);
  }
  auto tree_bytes = load_tree_buffer(context, tree);
  if (!tree_bytes) return std::unexpected(std::move(tree_bytes.error()));
  auto entries = decode(*tree_bytes, tree);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<DecodedTreeEntry> base_entries;
  if (base) {
    auto decoded = decode(base_bytes, *base);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    base_entries = std::move(*decoded);
  }

  // The rules come from the new tree, not the base, and must be in place before the merge so that
  // they cover this directory's own entries.
  auto pushed = push_ignore_layer(context, *entries, path);
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  // Each return below has to call this, or the rules would stay on the stack while sibling
  // directories are walked.
  const auto pop_layer = [&] {
    if (*pushed) context.layers.pop_back();
  };

  // With Same the tree itself is not offered, yet its entries are still compared. Otherwise it
  // goes before its contents, in line with its checkpoint "src/" sorting ahead of "src/a".
  if (mode != WalkMode::Same) {
    const Visit visit{mode == WalkMode::Added ? VisitKind::AddedTree : VisitKind::ChangedTree, path, tree, &*tree_bytes};
    auto outcome = handle_object(context, visit);
    if (!outcome || *outcome == WalkOutcome::Paused) {
      pop_layer();
      return outcome;
    }
  }
  auto outcome = merge_entries(context, base_entries, *entries, path);
  pop_layer();
  return outcome;
}

}  // namespace codebase_snapshot_history
