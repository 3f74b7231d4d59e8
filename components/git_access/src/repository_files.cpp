#include "git_access/repository_files.hpp"

#include <dirent.h>
#include <git2/errors.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "planted_files.hpp"
#include "repository_config.hpp"

namespace varno::git {
namespace {

namespace fs = std::filesystem;
using detail::check_file;
using detail::check_worktree_file;
using detail::Kind;
using detail::kind_of;
using detail::not_regular;
using detail::read_small_file;
using detail::trim;

// Git's own limits: symbolic refs are followed five deep, and no ref name
// nests deeper than a path can.
constexpr int kMaxSymrefDepth = 5;
constexpr int kMaxRefDepth = 64;
constexpr std::size_t kHexSize = 40;

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

GitError not_found(std::string text) {
  GitError error = make_error(std::move(text));
  error.code = GIT_ENOTFOUND;
  error.klass = GIT_ERROR_REPOSITORY;
  return error;
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// A directory is a git directory when it has the three things git looks for;
// HEAD may be anything here, so that a planted one is reported by name
// rather than passed over.
bool looks_like_git_dir(const fs::path& git_dir, const fs::path& common_dir) {
  struct stat st {};
  return ::lstat((git_dir / "HEAD").c_str(), &st) == 0 && kind_of(common_dir / "objects") == Kind::Directory &&
         kind_of(common_dir / "refs") == Kind::Directory;
}

// The common directory a git directory names in its "commondir" file, or
// the git directory itself.
GitResult<fs::path> common_dir_of(const fs::path& git_dir) {
  auto text = read_small_file(git_dir / "commondir");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return git_dir;
  const fs::path named(std::string(trim(**text)));
  if (named.empty()) return git_dir;
  return named.is_absolute() ? named : git_dir / named;
}

// The git directory `candidate` is, if it is one; `worktree` is where it
// was found from.
GitResult<std::optional<GitDirs>> as_git_dir(const fs::path& candidate, const fs::path& worktree) {
  if (kind_of(candidate) != Kind::Directory) return std::nullopt;
  auto common = common_dir_of(candidate);
  if (!common) return std::unexpected(std::move(common.error()));
  if (!looks_like_git_dir(candidate, *common)) return std::nullopt;
  return GitDirs{resolved(candidate), resolved(*common), worktree.empty() ? fs::path() : resolved(worktree)};
}

// The repository whose worktree or git directory `dir` is, if any.
GitResult<std::optional<GitDirs>> repository_at(const fs::path& dir) {
  const fs::path dot_git = dir / ".git";
  switch (kind_of(dot_git)) {
    case Kind::Directory: {
      auto found = as_git_dir(dot_git, dir);
      if (!found || *found) return found;
      break;
    }
    case Kind::Regular: {
      auto text = read_small_file(dot_git);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!*text) break;
      std::string_view line = trim(**text);
      line = line.substr(0, line.find('\n'));
      if (!line.starts_with("gitdir:")) break;
      const fs::path named(std::string(trim(line.substr(7))));
      return as_git_dir(named.is_absolute() ? named : dir / named, dir);
    }
    case Kind::Other:
      return std::unexpected(not_regular(dot_git));
    case Kind::Missing:
      break;
  }
  return as_git_dir(dir, {});
}

// Every entry under `dir` that is not a directory must be a regular file
// once links are followed. Directory entries carry their type, so a large
// refs tree costs one readdir per directory and a stat per link.
GitResult<void> check_tree(const fs::path& dir, int depth) {
  DirStream stream(::opendir(dir.c_str()));
  if (!stream) return {};
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path child = dir / entry->d_name;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    if (type == DT_REG) continue;
    if (type == DT_DIR) {
      if (depth < kMaxRefDepth) {
        if (auto r = check_tree(child, depth + 1); !r) return r;
      }
      continue;
    }
    if (type == DT_LNK) {
      // A link is followed for what it names; a link to a directory is not
      // walked (git reads it as a ref and fails at once).
      const Kind kind = kind_of(child);
      if (kind == Kind::Other) return std::unexpected(not_regular(child));
      continue;
    }
    return std::unexpected(not_regular(child));
  }
  return {};
}

// --- packed-refs -----------------------------------------------------------

// An object id as git reads one (either case).
bool is_hex_id(std::string_view text) {
  return text.size() == kHexSize && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

GitError packed_refs_error(std::string_view what, const fs::path& path, std::string_view line) {
  constexpr std::size_t kShown = 80;
  return make_error(std::string(what) + " in " + path.string() + ": " +
                    base::decode_lossy(line.substr(0, std::min(line.size(), kShown))));
}

// Whether the text of a packed-refs file is what git accepts: an optional
// "# pack-refs with:" header, then lines of an object id, a blank and a ref
// name, each ref line optionally followed by one "^" line with the id it
// peels to. git refuses anything else, and so does every call here: libgit2
// would read a damaged file as if refs were missing.
GitResult<void> check_packed_refs_text(std::string_view text, const fs::path& path) {
  bool after_ref = false;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::unexpected(packed_refs_error("unterminated line", path, text));
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first && line.starts_with("# pack-refs with:")) {
      first = false;
      continue;
    }
    first = false;
    if (line.size() == kHexSize + 1 && line.front() == '^' && is_hex_id(line.substr(1)) && after_ref) {
      after_ref = false;
      continue;
    }
    if (line.size() > kHexSize + 1 && is_hex_id(line.substr(0, kHexSize)) && line[kHexSize] == ' ') {
      after_ref = true;
      continue;
    }
    return std::unexpected(packed_refs_error("unexpected line", path, line));
  }
  return {};
}

// The packed-refs files already found well formed, by identity and change
// time: a large file is read once, not on every call.
struct PackedRefsStamp {
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t changed_ns;
  bool operator==(const PackedRefsStamp&) const = default;
};

class WellFormedPackedRefs {
 public:
  bool contains(const PackedRefsStamp& stamp) {
    std::lock_guard lock(mutex_);
    return std::find(stamps_.begin(), stamps_.end(), stamp) != stamps_.end();
  }
  void add(const PackedRefsStamp& stamp) {
    std::lock_guard lock(mutex_);
    stamps_[next_++ % stamps_.size()] = stamp;
  }

 private:
  std::mutex mutex_;
  std::array<PackedRefsStamp, 64> stamps_{};
  std::size_t next_ = 0;
};

WellFormedPackedRefs& well_formed_packed_refs() {
  // Never destroyed: a check may still run on a thread while the process exits.
  static auto* known = new WellFormedPackedRefs();
  return *known;
}

GitResult<void> check_packed_refs(const GitDirs& dirs) {
  const fs::path path = dirs.common_dir / "packed-refs";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
  const PackedRefsStamp stamp{st.st_dev, st.st_ino, st.st_size,
                              std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
  if (well_formed_packed_refs().contains(stamp)) return {};
  constexpr std::size_t kMaxPackedRefs = std::size_t{1} << 30;
  auto text = read_small_file(path, kMaxPackedRefs);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return {};
  if (auto checked = check_packed_refs_text(**text, path); !checked) return checked;
  // A file replaced while it was read keeps its old stamp out of the cache.
  struct stat after {};
  if (::stat(path.c_str(), &after) == 0 && after.st_ino == st.st_ino && after.st_size == st.st_size &&
      after.st_ctim.tv_sec == st.st_ctim.tv_sec && after.st_ctim.tv_nsec == st.st_ctim.tv_nsec)
    well_formed_packed_refs().add(stamp);
  return {};
}

// --- loose refs --------------------------------------------------------------

// Where the loose file of a ref lives: the worktree's own refs (HEAD and
// other names outside "refs/", bisection and worktree refs) in its git
// directory, every other in the common one.
fs::path ref_file(const GitDirs& dirs, std::string_view name) {
  const bool own = !name.starts_with("refs/") || name.starts_with("refs/bisect/") ||
                   name.starts_with("refs/worktree/") || name.starts_with("refs/rewritten/");
  return (own ? dirs.git_dir : dirs.common_dir) / std::string(name);
}

// The names git tries for a short name, in its order.
constexpr std::array<std::string_view, 6> kRevParseRules = {"", "refs/", "refs/tags/", "refs/heads/",
                                                            "refs/remotes/", "refs/remotes/"};

GitResult<void> check_name(const GitDirs& dirs, std::string_view name, bool short_targets);

// The loose file of ref `name`, and those of the refs it names in turn.
// With `short_targets`, a target's short name too ("origin/main" for
// "refs/remotes/origin/main"), as the short form "git symbolic-ref --short"
// prints is resolved again by the commands it is given to.
GitResult<void> check_ref(const GitDirs& dirs, std::string_view name, int depth, bool short_targets = false) {
  if (name.empty() || name.find("..") != std::string_view::npos || name.front() == '/') return {};
  const fs::path file = ref_file(dirs, name);
  const Kind kind = kind_of(file);
  if (kind == Kind::Missing || kind == Kind::Directory) return {};  // a directory is no ref to git
  if (kind == Kind::Other) return std::unexpected(not_regular(file));
  auto text = read_small_file(file);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text || depth >= kMaxSymrefDepth) return {};
  const std::string_view content = trim(**text);
  if (!content.starts_with("ref:")) return {};
  const std::string_view target = trim(content.substr(4));
  if (short_targets) {
    for (const std::string_view prefix : {"refs/heads/", "refs/tags/", "refs/remotes/", "refs/"}) {
      if (!target.starts_with(prefix)) continue;
      if (auto r = check_name(dirs, target.substr(prefix.size()), false); !r) return r;
      break;
    }
  }
  return check_ref(dirs, target, depth + 1, short_targets);
}

// Every name git tries for `name`; with `short_targets`, the short names
// of the symbolic refs met (once: no short name is shortened again).
GitResult<void> check_name(const GitDirs& dirs, std::string_view name, bool short_targets) {
  for (std::size_t i = 0; i < kRevParseRules.size(); ++i) {
    std::string full = std::string(kRevParseRules[i]) + std::string(name);
    if (i + 1 == kRevParseRules.size()) full += "/HEAD";
    if (auto r = check_ref(dirs, full, 0, short_targets); !r) return r;
  }
  return {};
}

// The refs named like a full object id, where git looks for them whenever it
// is given one (to warn that the id is ambiguous).
GitResult<void> check_id_named_refs(const GitDirs& dirs) {
  std::vector<fs::path> roots{dirs.common_dir};
  if (dirs.git_dir != dirs.common_dir) roots.push_back(dirs.git_dir);
  for (const fs::path& root : roots) {
    for (std::size_t i = 0; i + 1 < kRevParseRules.size(); ++i) {
      const fs::path dir = root / std::string(kRevParseRules[i]);
      DirStream stream(::opendir(dir.c_str()));
      if (!stream) continue;
      while (const dirent* entry = ::readdir(stream.get())) {
        if (!is_hex_id(entry->d_name)) continue;
        const std::string name = std::string(kRevParseRules[i]) + entry->d_name;
        if (auto r = check_ref(dirs, name, 0); !r) return r;
        if (i + 2 == kRevParseRules.size()) {
          if (auto r = check_ref(dirs, name + "/HEAD", 0); !r) return r;
        }
      }
    }
  }
  return {};
}

// The ref names a revision of the command line starts from: "A..B" and
// "A...B" name both ends; a leading "^" excludes; "~", "^" and ":" end the
// name, as "@{" does (a reflog or the upstream); an empty name or "@" is HEAD.
void names_of(std::string_view revision, std::vector<std::string_view>& out) {
  if (auto dots = revision.find(".."); dots != std::string_view::npos) {
    names_of(revision.substr(0, dots), out);
    std::string_view rest = revision.substr(dots + 2);
    if (rest.starts_with('.')) rest.remove_prefix(1);
    names_of(rest, out);
    return;
  }
  if (revision.starts_with('^')) revision.remove_prefix(1);
  std::size_t end = revision.find_first_of("~^:");
  if (auto at = revision.find("@{"); at < end) end = at;
  std::string_view name = revision.substr(0, std::min(end, revision.size()));
  if (name.empty() || name == "@") name = "HEAD";
  out.push_back(name);
}

GitResult<void> check_refs(const GitDirs& dirs) {
  if (auto r = check_packed_refs(dirs); !r) return r;
  if (auto r = check_tree(dirs.common_dir / "refs", 0); !r) return r;
  if (dirs.git_dir != dirs.common_dir) return check_tree(dirs.git_dir / "refs", 0);
  return {};
}

GitResult<void> check_head(const GitDirs& dirs) {
  if (auto r = check_packed_refs(dirs); !r) return r;
  return check_ref(dirs, "HEAD", 0);
}

// --- the other groups --------------------------------------------------------

GitResult<void> check_open(const GitDirs& dirs) {
  for (const fs::path& file : {dirs.git_dir / "HEAD", dirs.git_dir / "commondir", dirs.git_dir / "gitdir",
                               dirs.git_dir / "config", dirs.git_dir / "config.worktree", dirs.common_dir / "config"}) {
    if (auto r = check_file(file); !r) return r;
  }
  return {};
}

GitResult<void> check_index(const GitDirs& dirs) {
  if (auto r = check_file(dirs.git_dir / "index"); !r) return r;
  for (const fs::path& file : {dirs.common_dir / "info" / "exclude", dirs.common_dir / "info" / "attributes"}) {
    if (auto r = check_file(file); !r) return r;
  }
  DirStream stream(::opendir(dirs.git_dir.c_str()));
  if (!stream) return {};
  while (const dirent* entry = ::readdir(stream.get())) {
    if (!std::string_view(entry->d_name).starts_with("sharedindex.")) continue;
    if (auto r = check_file(dirs.git_dir / entry->d_name); !r) return r;
  }
  return {};
}

// The files the configuration names for one group, relative ones taken
// from the worktree, where the git program runs.
GitResult<void> check_named(const detail::RepositoryConfig& config, const GitDirs& dirs,
                            std::initializer_list<std::pair<std::string_view, std::string_view>> keys) {
  const fs::path base = dirs.worktree.empty() ? dirs.git_dir : dirs.worktree;
  for (const auto& [section, key] : keys) {
    if (auto named = config.path(section, key, base)) {
      if (auto r = check_file(*named); !r) return r;
    }
  }
  return {};
}

GitResult<void> check_objects(const fs::path& objects, bool own) {
  if (own) {
    if (auto r = check_file(objects / "info" / "commit-graph"); !r) return r;
  }
  return check_tree(objects / "pack", kMaxRefDepth);
}

// The loose objects of one object directory: its two-digit directories, and
// in them the files named by the rest of an object id.
GitResult<void> check_loose_objects(const fs::path& objects) {
  DirStream top(::opendir(objects.c_str()));
  if (!top) return {};
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  while (const dirent* fan = ::readdir(top.get())) {
    const std::string_view fan_name = fan->d_name;
    if (fan_name.size() != 2 || !is_hex(fan_name[0]) || !is_hex(fan_name[1])) continue;
    const fs::path dir = objects / fan->d_name;
    DirStream stream(::opendir(dir.c_str()));
    if (!stream) continue;
    while (const dirent* entry = ::readdir(stream.get())) {
      const std::string_view name = entry->d_name;
      if (name.size() != kHexSize - 2 || !std::all_of(name.begin(), name.end(), is_hex)) continue;
      if (entry->d_type == DT_REG || entry->d_type == DT_DIR) continue;  // a directory fails git's read at once
      if (auto r = check_file(dir / entry->d_name); !r) return r;
    }
  }
  return {};
}

GitResult<void> check_history(const GitDirs& dirs) {
  for (const fs::path& file : {dirs.common_dir / "shallow", dirs.git_dir / "shallow", dirs.common_dir / "info" / "grafts"}) {
    if (auto r = check_file(file); !r) return r;
  }
  if (auto r = check_tree(dirs.common_dir / "objects" / "info" / "commit-graphs", kMaxRefDepth); !r) return r;
  return check_tree(dirs.common_dir / "refs" / "replace", 0);
}

}  // namespace

GitResult<GitDirs> find_git_dirs(const fs::path& path, bool search_up) {
  std::error_code ec;
  fs::path dir = fs::absolute(path, ec);
  if (ec) return std::unexpected(make_io_error(ec, "failed to resolve " + path.string()));
  dir = dir.lexically_normal();
  if (dir.has_filename() == false && dir != dir.root_path()) dir = dir.parent_path();
  struct stat start {};
  if (::stat(dir.c_str(), &start) != 0)
    return std::unexpected(not_found("could not find repository at '" + path.string() + "'"));
  for (;;) {
    auto found = repository_at(dir);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::move(**found);
    if (!search_up || dir == dir.root_path()) break;
    const fs::path parent = dir.parent_path();
    // Like git without GIT_DISCOVERY_ACROSS_FILESYSTEM, the search stops at
    // a file system's edge.
    struct stat up {};
    if (::stat(parent.c_str(), &up) != 0 || up.st_dev != start.st_dev) break;
    dir = parent;
  }
  return std::unexpected(not_found("could not find repository at '" + path.string() + "'"));
}

GitResult<void> check_attribute_files(const fs::path& worktree, const std::vector<std::string>& paths) {
  std::vector<std::string_view> checked;  // directories, worktree-relative
  auto check_dir = [&](std::string_view dir) -> GitResult<void> {
    if (std::find(checked.begin(), checked.end(), dir) != checked.end()) return {};
    checked.push_back(dir);
    return check_file(dir.empty() ? worktree / ".gitattributes" : worktree / dir / ".gitattributes");
  };
  if (auto r = check_dir({}); !r) return r;
  for (const std::string& path : paths) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (auto r = check_dir(std::string_view(path).substr(0, slash)); !r) return r;
    }
  }
  return {};
}

GitResult<void> check_repository_files(const GitDirs& dirs, RepoFiles what) {
  if (has_any(what, RepoFiles::Open)) {
    if (auto r = check_open(dirs); !r) return r;
  }
  // The configuration, its includes checked as it is read: libgit2 and git
  // read it whatever the call, and the named files come from it.
  std::optional<detail::RepositoryConfig> config;
  if (has_any(what, RepoFiles::Open | RepoFiles::Attributes | RepoFiles::Ignores | RepoFiles::Mailmap)) {
    auto read = detail::read_repository_config(dirs);
    if (!read) return std::unexpected(std::move(read.error()));
    config = std::move(*read);
  }
  if (has_any(what, RepoFiles::Refs)) {
    if (auto r = check_refs(dirs); !r) return r;
  }
  if (has_any(what, RepoFiles::Head)) {
    if (auto r = check_head(dirs); !r) return r;
  }
  if (has_any(what, RepoFiles::Index)) {
    if (auto r = check_index(dirs); !r) return r;
  }
  if (has_any(what, RepoFiles::Attributes)) {
    if (auto r = check_file(dirs.common_dir / "info" / "attributes"); !r) return r;
    if (auto r = check_named(*config, dirs, {{"core", "attributesfile"}, {"diff", "orderfile"}}); !r) return r;
  }
  if (has_any(what, RepoFiles::Ignores)) {
    if (auto r = check_file(dirs.common_dir / "info" / "exclude"); !r) return r;
    if (auto r = check_named(*config, dirs, {{"core", "excludesfile"}}); !r) return r;
  }
  if (has_any(what, RepoFiles::Mailmap)) {
    if (!dirs.worktree.empty()) {
      if (auto r = check_worktree_file(dirs.worktree / ".mailmap"); !r) return r;
    }
    if (auto r = check_named(*config, dirs, {{"mailmap", "file"}}); !r) return r;
  }
  if (has_any(what, RepoFiles::History)) {
    if (auto r = check_history(dirs); !r) return r;
  }
  if (has_any(what, RepoFiles::Objects | RepoFiles::LooseObjects)) {
    // The alternates chain is read for either group: both follow it.
    auto objects = detail::object_directories(dirs.common_dir / "objects");
    if (!objects) return std::unexpected(std::move(objects.error()));
    for (std::size_t i = 0; i < objects->size(); ++i) {
      if (has_any(what, RepoFiles::Objects)) {
        if (auto r = check_objects((*objects)[i], i == 0); !r) return r;
      }
      if (has_any(what, RepoFiles::LooseObjects)) {
        if (auto r = check_loose_objects((*objects)[i]); !r) return r;
      }
    }
  }
  return {};
}

GitResult<void> check_ref_names(const GitDirs& dirs, std::span<const std::string> refs) {
  if (auto r = check_packed_refs(dirs); !r) return r;
  for (const std::string& name : refs) {
    if (auto r = check_ref(dirs, name, 0); !r) return r;
  }
  return {};
}

GitResult<void> check_revision_refs(const GitDirs& dirs, std::span<const std::string> revisions) {
  if (auto r = check_head(dirs); !r) return r;
  std::vector<std::string_view> names;
  bool reflogs = false;
  for (const std::string& revision : revisions) {
    names_of(revision, names);
    if (revision.find("@{") != std::string::npos) reflogs = true;
  }
  // A full ref name is one git prints the short name of (the remote's
  // default branch), which is then resolved again.
  for (const std::string_view name : names) {
    if (auto r = check_name(dirs, name, name.starts_with("refs/")); !r) return r;
  }
  // The ids a call learns on the way (a merge base, a parent) are given to
  // later commands, so these are checked whatever the revisions.
  if (auto r = check_id_named_refs(dirs); !r) return r;
  if (reflogs) {
    if (auto r = check_refs(dirs); !r) return r;
    if (auto r = check_tree(dirs.common_dir / "logs", 0); !r) return r;
    if (dirs.git_dir != dirs.common_dir) return check_tree(dirs.git_dir / "logs", 0);
  }
  return {};
}

}  // namespace varno::git
