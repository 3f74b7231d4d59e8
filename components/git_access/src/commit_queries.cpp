/*
 * Answers questions about HEAD and single commits: a commit's details, the sha of HEAD, a commit
 * suited to verification with a sample of its text, the number of commits, and whether a commit
 * exists. Each query first checks the repository files it is about to let libgit2 read, and goes
 * no further if that fails. Results are copied out into plain values, while libgit2 objects stay
 * in owning handles. Failures become either a fixed phrase or libgit2's own text with class and
 * code, but an error about a planted file takes precedence where the helpers look for one.
 */
#include "git_access/commit_queries.hpp"

#include <git2.h>

#include <algorithm>
#include <array>
#include <limits>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/utf8.hpp"
#include "git_access/history_repository.hpp"
#include "git_access/object_database.hpp"
#include "git_objects.hpp"
#include "library_diff.hpp"

namespace varno::git {

namespace {

using detail::valid_or_empty;

// Indexed by libgit2's error class minus one, so class 3 finds "Invalid" at index 2. The order is
// that of libgit2's enum; an entry added or moved in the middle would misname the classes after
// it.
constexpr std::array<const char*, 34> kClassNames = {
    "NoMemory", "Os",       "Invalid", "Reference", "Zlib",     "Repository", "Config",    "Regex",    "Odb",
    "Index",    "Object",   "Net",     "Tag",       "Tree",     "Indexer",    "Ssl",       "Submodule", "Thread",
    "Stash",    "Checkout", "FetchHead", "Merge",   "Ssh",      "Filter",     "Revert",    "Callback", "CherryPick",
    "Describe", "Rebase",   "Filesystem", "Patch",  "Worktree", "Sha1",       "Http"};

// The named codes form two runs, -3 to -22 and -33 to -37, each with its own table: -5 gives index
// 2, "Ambiguous", and -34 gives index 1, "IndexDirty". The bounds below match the table sizes and
// must change with them. Other codes, such as the generic -1, yield null and are shown without a
// name.
const char* code_name(int code) {
  static constexpr std::array<const char*, 20> kFrom3 = {
      "NotFound", "Exists", "Ambiguous", "BufSize", "User",    "BareRepo", "UnbornBranch",
      "Unmerged", "NotFastForward", "InvalidSpec", "Conflict", "Locked", "Modified", "Auth",
      "Certificate", "Applied", "Peel", "Eof", "Invalid", "Uncommitted"};
  static constexpr std::array<const char*, 5> kFrom33 = {"HashsumMismatch", "IndexDirty", "ApplyFail", "Owner",
                                                          "Timeout"};
  if (code <= -3 && code >= -22) return kFrom3[static_cast<std::size_t>(-3 - code)];
  if (code <= -33 && code >= -37) return kFrom33[static_cast<std::size_t>(-33 - code)];
  return nullptr;
}

// What each query lets libgit2 read, checked on every call: the handle lives
// as long as its client, and the workspace may change under it. The
// configuration is read again whenever libgit2 finds it changed.
// No query reads a ref but HEAD (and the branch it names): a planted file
// among the other refs leaves them answering.
constexpr RepoFiles kObjects = RepoFiles::Open | RepoFiles::Objects;
// Covers the refs alone. A query that goes on to read the commit behind HEAD has to add kObjects,
// as verify_commit does; repo_head_sha does not, since it never opens an object.
constexpr RepoFiles kRefs = RepoFiles::Open | RepoFiles::Head;
// A diff's deltas are read with the diff attributes (binary or text), which
// libgit2 loads from info/attributes too; the index is set aside meanwhile.
constexpr RepoFiles kDiffs = kObjects | RepoFiles::Attributes;

// A libgit2 error as the queries show it: the message, then "; class=Name
// (n)" and "; code=Name (n)" where libgit2 names them.
std::string shown_text(std::string text, int klass, int code) {
  // Class 0 or one beyond the table adds nothing. A text "x" with class 3 and code -3 becomes "x;
  // class=Invalid (3); code=NotFound (-3)".
  if (klass >= 1 && klass <= 34)
    text += "; class=" + std::string(kClassNames[static_cast<std::size_t>(klass - 1)]) + " (" + std::to_string(klass) + ")";
  if (const char* name = code_name(code)) text += "; code=" + std::string(name) + " (" + std::to_string(code) + ")";
  return text;
}

// For errors that already carry their class and code; libgit2_failure instead takes them from the
// last error of the thread.
GitError shown(const GitError& error) { return make_error(libgit2_error_text(error)); }

GitError phrase(const char* text) { return make_error(text); }

// The error of a libgit2 call that just failed because it met a planted
// file (see git_repository.hpp): the call fails naming the file, whatever
// it says of other failures.
std::optional<GitError> planted_file_error() {
  // Recognises the case by the start of the message, so the wording of that message is part of the
  // contract. The flag set below lets callers tell it from other failures without reading the
  // text. It must run before any further libgit2 call, which could replace the last error.
  const git_error* error = git_error_last();
  constexpr std::string_view kPlanted = "not a regular file: ";
  if (error == nullptr || error->message == nullptr || !std::string_view(error->message).starts_with(kPlanted))
    return std::nullopt;
  GitError planted = make_error(error->message);
  planted.not_regular_file = true;
  return planted;
}

// For a libgit2 call that just failed: the phrase, or the planted file.
GitError failed_with(const char* text) { return planted_file_error().value_or(make_error(text)); }
// Differs from failed_with in keeping libgit2's own words, class and code when no planted file is
// involved.
GitError libgit2_failure(int code) { return planted_file_error().value_or(make_error(libgit2_error_text(code))); }

// The buffer holds the 40 hex digits and a terminating NUL, which git_oid_tostr writes only if
// there is room for it.
std::string oid_hex(const git_oid* id) {
  char buffer[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buffer, sizeof buffer, id);
  return std::string(buffer);
}

// An id that exists but names another type of object fails too, with the same phrase as a missing
// one.
GitResult<Commit> lookup_commit(git_repository& repo, const Oid& id) {
  const git_oid oid = id.to_git();
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, &repo, &oid) < 0) return std::unexpected(failed_with("Failed to find commit"));
  return Commit(raw);
}

// The first parent's tree, or none when the commit has no parent or either
// lookup fails.
Tree first_parent_tree(const git_commit& commit) {
  // Null means "compare with nothing", so a caller that passes it on as base sees all files as
  // added. Failures are swallowed on purpose here; first_parent and commit_tree are the pair that
  // reports them.
  if (git_commit_parentcount(&commit) == 0) return nullptr;
  git_commit* parent = nullptr;
  if (git_commit_parent(&parent, &commit, 0) < 0) return nullptr;
  Commit owned(parent);
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, parent) < 0) return nullptr;
  return Tree(tree);
}

// Peeling lets HEAD lead to the commit through an annotated tag. An unborn branch is an error
// here, unlike in repo_head_sha.
GitResult<Commit> head_commit(git_repository& repo) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, &repo) < 0) return std::unexpected(failed_with("Failed to get HEAD reference"));
  Reference head(raw);
  git_object* peeled = nullptr;
  if (git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT) < 0) {
    // libgit2 words a failed peel its own way: the target is read again for
    // the reason, so that a planted object is named.
    git_reference* resolved = nullptr;
    if (git_reference_resolve(&resolved, head.get()) == 0) {
      const Reference owned(resolved);
      git_object* target = nullptr;
      if (const git_oid* id = git_reference_target(resolved);
          id != nullptr && git_object_lookup(&target, &repo, id, GIT_OBJECT_ANY) < 0) {
        if (auto planted = planted_file_error()) return std::unexpected(std::move(*planted));
      }
      // The target is still null when the lookup failed or never ran, which git_object_free
      // accepts.
      git_object_free(target);
    }
    return std::unexpected(phrase("Failed to peel to commit"));
  }
  // The peel asked for a commit, so the cast holds, and the returned handle takes over the
  // reference.
  return Commit(reinterpret_cast<git_commit*>(peeled));
}

// On a root commit libgit2 reports the parent as not found, so callers test the parent count
// first.
GitResult<Commit> first_parent(const git_commit& commit) {
  git_commit* parent = nullptr;
  if (int rc = git_commit_parent(&parent, &commit, 0); rc < 0) return std::unexpected(libgit2_failure(rc));
  return Commit(parent);
}

GitResult<Tree> commit_tree(const git_commit& commit) {
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, &commit); rc < 0) return std::unexpected(libgit2_failure(rc));
  return Tree(tree);
}

// Whether `commit` changes anything against `base` (none: everything added).
GitResult<bool> changes_files(git_repository& repo, git_tree* base, const git_commit& commit) {
  // Only the number of deltas matters, so no file contents are compared. A merge is judged against
  // the base given, which is its first parent's tree in all callers here, so what it brings in
  // from other parents counts as a change.
  auto tree = commit_tree(commit);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto diff = detail::library_diff(repo, base, tree->get(), nullptr);
  if (!diff) return std::unexpected(std::move(diff.error()));
  return git_diff_num_deltas(diff->get()) > 0;
}

// A blob that loads, is not binary and is not empty.
std::optional<std::string> readable_prefix(git_object* object) {
  if (object == nullptr || git_object_type(object) != GIT_OBJECT_BLOB) return std::nullopt;
  auto* blob = reinterpret_cast<git_blob*>(object);
  if (git_blob_is_binary(blob) || git_blob_rawsize(blob) == 0) return std::nullopt;
  // At most 1000 bytes are taken: a blob of 1500 bytes gives its first 1000, one of 200 gives all.
  // The cut may fall inside a multi-byte character, which is why the text goes through
  // decode_lossy.
  const auto size = static_cast<std::size_t>(std::min<git_object_size_t>(git_blob_rawsize(blob), 1000));
  return base::decode_lossy(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob)), size));
}

// The commits reachable from HEAD, each read as stored (unchecked against
// its id, outside the library's object cache) for its parent lines, and
// counted once. HEAD is first pushed on the library's walk, for its errors.
GitResult<std::int32_t> count_from_head(git_repository& repo) {
  git_revwalk* walk_raw = nullptr;
  if (git_revwalk_new(&walk_raw, &repo) < 0) return std::unexpected(failed_with("Failed to create revwalk"));
  const Revwalk walk(walk_raw);
  // The walk is never advanced; a HEAD that cannot be pushed ends the count here with the error
  // that the library's own walk would give.
  if (int rc = git_revwalk_push_head(walk.get()); rc < 0) return std::unexpected(libgit2_failure(rc));
  git_oid head;
  if (int rc = git_reference_name_to_id(&head, &repo, "HEAD"); rc < 0) return std::unexpected(libgit2_failure(rc));
  git_object* raw = nullptr;
  if (int rc = git_object_lookup(&raw, &repo, &head, GIT_OBJECT_ANY); rc < 0) return std::unexpected(libgit2_failure(rc));
  const Object object(raw);
  git_object* peeled = nullptr;
  // HEAD may name an annotated tag, while the loop below accepts nothing but commits.
  if (int rc = git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT); rc < 0)
    return std::unexpected(libgit2_failure(rc));
  const Object start(peeled);
  auto odb = detail::repository_odb(repo);
  if (!odb) return std::unexpected(shown(odb.error()));

  // An id is recorded when it is queued, not when it is read, so a commit reached from both sides
  // of a merge enters pending once and is counted once.
  std::unordered_set<Oid, GitOidHash> seen;
  seen.reserve(std::size_t{1} << 16);
  // Used as a stack. The order of the visits does not affect the count, and no commit dates are
  // needed.
  std::vector<Oid> pending{Oid::from_git(*git_object_id(start.get()))};
  seen.insert(pending.front());
  std::int32_t count = 0;
  while (!pending.empty()) {
    const Oid id = pending.back();
    pending.pop_back();
    auto stored = detail::read_unchecked(**odb, id);
    if (!stored) return std::unexpected(shown(stored.error()));
    // The ids come from parent lines, which could name any type of object. The class suffix is
    // written out by hand because no libgit2 error stands behind this failure.
    if (stored->type() != GIT_OBJECT_COMMIT)
      return std::unexpected(make_error("object " + id.hex() + " is not a commit; class=Invalid (3)"));
    // The parent lines follow the tree line; a commit whose header does not
    // read so is malformed.
    std::string_view rest = stored->bytes();
    constexpr std::string_view kTree = "tree ", kParent = "parent ";
    // The 41 stands for 40 hex digits and the newline. With the 5 bytes of "tree " the line takes
    // 46 bytes, the newline at index 45; the size is tested first so that this index exists.
    if (rest.size() < kTree.size() + 41 || !rest.starts_with(kTree) || rest[kTree.size() + 40] != '\n')
      return std::unexpected(make_error("malformed commit " + id.hex() + ": missing tree header"));
    rest.remove_prefix(kTree.size() + 41);
    // Stops at the first line that is not a parent line, so a line of the commit message that
    // starts with "parent " is never reached.
    while (rest.starts_with(kParent)) {
      // Digits start at index 7 and the newline must sit at 47. The size test comes first in the
      // condition, so neither the index nor the substr can run past the end.
      auto parent = rest.size() > kParent.size() + 40 && rest[kParent.size() + 40] == '\n'
                        ? Oid::from_hex(rest.substr(kParent.size(), 40))
                        : std::nullopt;
      if (!parent) return std::unexpected(make_error("malformed commit " + id.hex() + ": malformed parent header"));
      if (seen.insert(*parent).second) pending.push_back(*parent);
      // Drops the whole line, 7 + 41 = 48 bytes, and leaves rest at the start of the next one.
      rest.remove_prefix(kParent.size() + 41);
    }
    // Stays at the largest value instead of overflowing the signed counter.
    if (count < std::numeric_limits<std::int32_t>::max()) ++count;
  }
  return count;
}

}  // namespace

// Uses what the error object carries and leaves the thread's last libgit2 error out of it.
std::string libgit2_error_text(const GitError& error) { return shown_text(error.text, error.klass, error.code); }

// Call it before any other libgit2 call, as it reads the thread's last error. With no error
// recorded it falls back to a general text with class 0, which shows no class. The message is
// decoded first because it can quote paths in any encoding.
std::string libgit2_error_text(int code) {
  const git_error* error = git_error_last();
  if (error == nullptr || error->message == nullptr) return shown_text("an unknown git error occurred", 0, code);
  return shown_text(base::decode_lossy(error->message), error->klass, code);
}

// With a null files the changed files are neither computed nor returned, and the check leaves out
// the attributes, which only a diff reads.
GitResult<CommitChainEntry> commit_chain_entry(git_repository& repo, const Oid& id, ChainFiles* files) {
  if (auto checked = check_repository_files(repo, files != nullptr ? kDiffs : kObjects); !checked)
    return std::unexpected(std::move(checked.error()));
  auto commit = lookup_commit(repo, id);
  if (!commit) return std::unexpected(std::move(commit.error()));
  const git_commit& c = **commit;
  CommitChainEntry entry;
  entry.sha = oid_hex(git_commit_id(&c));
  // libgit2 gives seconds and the entry holds milliseconds: 1700000000 becomes 1700000000000.
  entry.date = static_cast<double>(git_commit_time(&c)) * 1000.0;
  entry.message = valid_or_empty(git_commit_message(&c));
  if (const git_signature* author = git_commit_author(&c)) entry.author = valid_or_empty(author->name);
  // The parent ids are stored in the commit itself, so they are listed in order, first parent
  // first, even if a parent object cannot be read.
  for (unsigned i = 0; i < git_commit_parentcount(&c); ++i) entry.parents.push_back(oid_hex(git_commit_parent_id(&c, i)));
  if (files != nullptr) {
    auto listed = files->of(repo, c);
    if (!listed) return std::unexpected(std::move(listed.error()));
    entry.files = std::move(*listed);
  }
  return entry;
}

GitResult<std::optional<std::string>> repo_head_sha(git_repository& repo) {
  if (auto checked = check_repository_files(repo, kRefs); !checked)
    return std::unexpected(std::move(checked.error()));
  git_reference* raw = nullptr;
  if (int rc = git_repository_head(&raw, &repo); rc < 0) {
    // A repository without a first commit is a normal state, so it yields an empty optional rather
    // than an error.
    if (rc == GIT_EUNBORNBRANCH || rc == GIT_ENOTFOUND) return std::optional<std::string>();
    return std::unexpected(make_error("Failed to get repository head: " + libgit2_error_text(rc)));
  }
  Reference head(raw);
  git_reference* resolved_raw = nullptr;
  if (int rc = git_reference_resolve(&resolved_raw, head.get()); rc < 0)
    return std::unexpected(make_error("Failed to get root SHA: " + libgit2_error_text(rc)));
  Reference resolved(resolved_raw);
  const git_oid* target = git_reference_target(resolved.get());
  // A reference that is still symbolic has no target id. Since nothing is peeled, the sha is
  // exactly what the ref holds, whether or not that object can be read.
  if (target == nullptr) return std::unexpected(make_error("Failed to get root SHA: Failed to get root SHA"));
  return std::optional<std::string>(oid_hex(target));
}

// Follows first parents from HEAD to the first commit at or before the cutoff, or to the root if
// all are newer, and from there on to the first commit that changes something. If that ends at a
// root without changes, a second pass from HEAD ignores age.
GitResult<std::string> verify_commit(git_repository& repo, std::int64_t now_seconds) {
  if (auto checked = check_repository_files(repo, kRefs | kObjects); !checked)
    return std::unexpected(std::move(checked.error()));
  auto start = head_commit(repo);
  if (!start) return std::unexpected(std::move(start.error()));
  // Keeps the subtraction below from overflowing, which would be undefined for a signed integer.
  if (now_seconds < std::numeric_limits<std::int64_t>::min() + 2592000)
    return std::unexpected(phrase("Failed to calculate one month ago"));
  // 2592000 seconds are 30 days of 86400. With now at 1700000000 the cutoff is 1697408000.
  const std::int64_t cutoff = now_seconds - 2592000;

  Commit current = std::move(*start);
  for (;;) {
    const git_time_t time = git_commit_time(current.get());
    if (time < 0) return std::unexpected(phrase("Invalid commit timestamp"));
    const bool has_parent = git_commit_parentcount(current.get()) > 0;
    // A commit exactly at the cutoff is old enough. A root commit is examined whatever its date,
    // as there is nowhere further to go.
    if (time > cutoff && has_parent) {
      auto parent = first_parent(*current);
      if (!parent) return std::unexpected(std::move(parent.error()));
      current = std::move(*parent);
      continue;
    }
    // Stays null for a root commit, which is then compared with nothing. For other commits an
    // unreadable parent ends the query instead of making every file look added.
    Tree base;
    if (has_parent) {
      auto parent = first_parent(*current);
      if (!parent) return std::unexpected(std::move(parent.error()));
      auto tree = commit_tree(**parent);
      if (!tree) return std::unexpected(std::move(tree.error()));
      base = std::move(*tree);
    }
    auto changes = changes_files(repo, base.get(), *current);
    if (!changes) return std::unexpected(std::move(changes.error()));
    if (*changes) return oid_hex(git_commit_id(current.get()));
    // An unchanged root commit leaves the loop for the second pass; an unchanged commit with a
    // parent only moves one step back.
    if (!has_parent) break;
    auto parent = first_parent(*current);
    if (!parent) return std::unexpected(std::move(parent.error()));
    current = std::move(*parent);
  }

  // The root commit was reached and changes nothing: the newest commit that
  // changes anything, whatever its age.
  auto again = head_commit(repo);
  // The first pass has moved current down to the root, so HEAD has to be looked up afresh.
  if (!again) return std::unexpected(std::move(again.error()));
  current = std::move(*again);
  for (;;) {
    // Unlike in the first pass, a parent tree that cannot be read gives a null base rather than an
    // error, and timestamps are not looked at.
    Tree base = first_parent_tree(*current);
    auto changes = changes_files(repo, base.get(), *current);
    if (!changes) return std::unexpected(std::move(changes.error()));
    if (*changes) return oid_hex(git_commit_id(current.get()));
    if (git_commit_parentcount(current.get()) == 0) return std::unexpected(phrase("No suitable commit found"));
    auto parent = first_parent(*current);
    if (!parent) return std::unexpected(std::move(parent.error()));
    current = std::move(*parent);
  }
}

// Prefers text from a file the commit changed and, if none is suitable, takes the first suitable
// file of its whole tree.
GitResult<CommitVerifyData> commit_verify_data(git_repository& repo, const Oid& id) {
  if (auto checked = check_repository_files(repo, kDiffs); !checked)
    return std::unexpected(std::move(checked.error()));
  auto commit = lookup_commit(repo, id);
  if (!commit) return std::unexpected(std::move(commit.error()));
  CommitVerifyData data;
  data.commit_time = git_commit_time(commit->get());
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, commit->get()) < 0) return std::unexpected(failed_with("Failed to get commit tree"));
  Tree tree(raw_tree);
  Tree base = first_parent_tree(**commit);
  // Must stay in scope until the walk over the diff is done, since that walk can load attributes.
  const detail::IndexSetAside no_index(repo);
  auto diff = detail::library_diff(repo, base.get(), tree.get(), nullptr);
  if (!diff) return std::unexpected(std::move(diff.error()));
  if (auto checked = detail::check_attributes_of(repo, **diff); !checked) return std::unexpected(std::move(checked.error()));

  std::vector<std::string> candidates;
  auto on_file = [](const git_diff_delta* delta, float, void* payload) -> int {
    const char* path = delta->new_file.path;
    // A path that is not valid UTF-8 is left out, because it would be returned as text; such a
    // file can still be met in the tree search below.
    if (path != nullptr && base::is_valid_utf8(path)) static_cast<std::vector<std::string>*>(payload)->emplace_back(path);
    return 0;
  };
  if (int rc = git_diff_foreach(diff->get(), on_file, nullptr, nullptr, nullptr, &candidates); rc < 0)
    return std::unexpected(libgit2_failure(rc));
  std::sort(candidates.begin(), candidates.end());  // byte order

  for (const std::string& path : candidates) {
    git_tree_entry* raw_entry = nullptr;
    // The diff also names deleted files, whose paths are absent from this commit's tree; they are
    // skipped here.
    if (git_tree_entry_bypath(&raw_entry, tree.get(), path.c_str()) < 0) continue;
    TreeEntry entry(raw_entry);
    git_object* raw_object = nullptr;
    // A candidate that cannot be loaded, such as a submodule whose commit is not in this
    // repository, is passed over, while in the tree search below a failed load ends the query.
    if (git_tree_entry_to_object(&raw_object, &repo, entry.get()) < 0) continue;
    Object object(raw_object);
    if (auto content = readable_prefix(object.get())) {
      data.file_content = std::move(*content);
      data.file_path = path;
      return data;
    }
  }

  // Files of a tree first, in tree order; subdirectories are searched last
  // first, from a stack.
  std::vector<Tree> stack;
  // Hands over the tree, so the variable is empty from here on; the lookups by path above have to
  // come first.
  stack.push_back(std::move(tree));
  while (!stack.empty()) {
    Tree current = std::move(stack.back());
    stack.pop_back();
    const std::size_t count = git_tree_entrycount(current.get());
    // Files are tested as they are met and directories only put aside. A root with a/, b/ and
    // c.txt tries c.txt first, then the contents of b/, then those of a/.
    for (std::size_t i = 0; i < count; ++i) {
      const git_tree_entry* entry = git_tree_entry_byindex(current.get(), i);
      const git_object_t type = git_tree_entry_type(entry);
      // Leaves out submodule entries, whose commits belong to another repository and would make
      // the load below fail.
      if (type != GIT_OBJECT_TREE && type != GIT_OBJECT_BLOB) continue;
      git_object* raw_object = nullptr;
      if (int rc = git_tree_entry_to_object(&raw_object, &repo, entry); rc < 0)
        return std::unexpected(libgit2_failure(rc));
      Object object(raw_object);
      if (type == GIT_OBJECT_TREE) {
        // The entry's type comes from its mode, so the loaded object is asked for its own type
        // before the cast. release hands the reference to the stack, which frees it.
        if (git_object_type(object.get()) == GIT_OBJECT_TREE)
          stack.emplace_back(reinterpret_cast<git_tree*>(object.release()));
        continue;
      }
      if (auto content = readable_prefix(object.get())) {
        data.file_content = std::move(*content);
        // The entry knows only its own name, so no directories are included here, whereas a
        // changed file above is returned with its full path.
        data.file_path = valid_or_empty(git_tree_entry_name(entry));
        return data;
      }
    }
  }
  return std::unexpected(phrase("No suitable file found in the commit"));
}

// Counts each commit reachable from HEAD once, through all parents and not just the first.
GitResult<std::int32_t> total_commit_count(git_repository& repo) {
  if (auto checked = check_repository_files(repo, kRefs | kObjects); !checked)
    return std::unexpected(std::move(checked.error()));
  // Without a commit graph, which the library's walk reads and ours does
  // not, each commit's stored bytes are read once for its parents.
  std::error_code ignored;
  // The error_code overload does not throw; if the test itself fails, the file counts as absent
  // and the commits are read directly.
  if (!std::filesystem::exists(objects_dir_of(repo) / "info" / "commit-graph", ignored)) return count_from_head(repo);
  git_revwalk* raw = nullptr;
  if (git_revwalk_new(&raw, &repo) < 0) return std::unexpected(failed_with("Failed to create revwalk"));
  Revwalk walk(raw);
  if (int rc = git_revwalk_push_head(walk.get()); rc < 0) return std::unexpected(libgit2_failure(rc));
  std::int32_t count = 0;
  git_oid oid;
  for (;;) {
    const int rc = git_revwalk_next(&oid, walk.get());
    // The regular end of the walk, told apart from real errors, which are negative codes as well.
    if (rc == GIT_ITEROVER) return count;
    // A failed step ends the walk: counting it would give a wrong number,
    // and retrying could loop forever on a damaged history.
    if (rc < 0) return std::unexpected(libgit2_failure(rc));
    if (count < std::numeric_limits<std::int32_t>::max()) ++count;
  }
}

// Succeeds if the object database holds a commit with this id; whether HEAD or another ref reaches
// it is not examined.
GitResult<void> commit_exists(git_repository& repo, const Oid& id) {
  if (auto checked = check_repository_files(repo, kObjects); !checked)
    return std::unexpected(std::move(checked.error()));
  auto commit = lookup_commit(repo, id);
  if (!commit) return std::unexpected(std::move(commit.error()));
  return {};
}

}  // namespace varno::git
