#include "git_access/git_program_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/os_error.hpp"
#include "base/thread.hpp"
#include "dorvilignore/git_config.hpp"
#include "ignore/dir.hpp"
#include "helper_threads.hpp"
#include "planted_files.hpp"
#include "git_access/git_repository.hpp"
#include "repository_config.hpp"
#include "untracked_walk.hpp"

namespace varno::git {

namespace {

namespace fs = std::filesystem;
using detail::IndexPaths;

// Submodules inside submodules are checked this deep.
constexpr int kMaxNestedRepositories = 8;

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// What one directory of a worktree holds, as its listing tells (no lookup
// of each entry).
struct Listing {
  std::vector<std::string> subdirectories;
  bool has_git = false;  // a ".git" of any kind: the root of a repository
  std::optional<std::string> planted;  // an ignore or attribute file that is no regular file
  int error = 0;  // why the directory could not be listed, when git could list it
};

unsigned char type_of(int dir_fd, const char* name, unsigned char listed) {
  if (listed != DT_UNKNOWN) return listed;
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_FIFO;
}

// `ignored`: a directory the ignore rules leave out. git reads attributes
// there for the tracked paths below, but lists nothing untracked in it, so
// never reads its ignore files.
Listing list_directory(const fs::path& dir, const GitReads& reads, bool ignored) {
  Listing listing;
  std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
  if (!stream) {
    // Gone, no directory, or unreadable: git cannot read in it either. Out
    // of descriptors or memory, or an I/O error: not looked at, so not clean.
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) listing.error = errno;
    return listing;
  }
  const int fd = ::dirfd(stream.get());
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name == ".git") {
      listing.has_git = true;
      continue;
    }
    const bool read_by_git =
        (reads.attributes && name == ".gitattributes") || (reads.untracked && !ignored && name == ".gitignore");
    if (!read_by_git && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    const unsigned char type = type_of(fd, entry->d_name, entry->d_type);
    if (type == DT_DIR) {
      listing.subdirectories.emplace_back(name);
    } else if (read_by_git && type != DT_REG && type != DT_LNK && type != DT_UNKNOWN && !listing.planted) {
      // git opens these without following a link, and a directory fails
      // its read at once: anything else would hold it.
      listing.planted = std::string(name);
    }
  }
  return listing;
}

// The ".gitattributes" and ".gitignore" files git reads in a worktree: those
// of the directories it enters, which are the ones its ignore rules leave in,
// and the ".gitattributes" files on the way to what the index holds inside
// an ignored directory (a file added with "git add -f"), which git reads for
// those paths (read here only where they are regular files). Repositories
// nested in it are not entered; with `nested`, their paths are collected, in
// order: those the ignore rules leave in, and those at a gitlink's path.
//
// Directories are taken from a stack of their own, so that a deep tree costs
// no deep calls. Each listing is independent of the others, and on a tree of
// thousands of directories the kernel's reading of them one after another is
// most of the check: once the stack holds more than a few, helpers (from the
// process's budget) list beside the caller. The first directory found to
// hold a planted file fails the check.
//
// Reading a large index costs more than listing the whole worktree, and
// what the ignore rules leave out is mostly small and holds nothing planted:
// ignored directories are listed too, a few thousand at most, and the index
// is read only when one holds a planted file or a repository (to tell
// whether git reads it), or when there are more of them (to enter only
// those on the way to tracked paths).
class DirectoryCheck {
 public:
  DirectoryCheck(const GitReads& reads, const fs::path& worktree, std::vector<fs::path>* nested)
      : reads_(reads), worktree_(worktree), nested_(nested) {}

  GitResult<void> run(const ignore::Ignore& above) {
    pending_.push_back({worktree_, above, false});
    list_pending();
    if (!failure_ && (!planted_.empty() || !repositories_.empty() || !unlisted_.empty())) {
      auto index = load_tracked_paths();
      if (!index) return std::unexpected(std::move(index.error()));
      index_ = &*index;
      // git reads a ".gitattributes" for the tracked paths below its
      // directory, and compares a repository at a gitlink's path.
      std::sort(planted_.begin(), planted_.end());
      for (const fs::path& file : planted_)
        if (index_->holds_below(relative(file.parent_path()))) return std::unexpected(detail::not_regular(file));
      for (fs::path& repository : repositories_)
        if (index_->at(relative(repository)) == ignore::IndexedAs::Submodule) nested_->push_back(std::move(repository));
      for (Pending& dir : unlisted_)
        if (holds_tracked(dir.dir)) pending_.push_back(std::move(dir));
      unlisted_.clear();
      list_pending();
    }
    if (failure_) return std::unexpected(std::move(*failure_));
    if (nested_ != nullptr) std::sort(nested_->begin(), nested_->end());
    return {};
  }

 private:
  static constexpr std::size_t kHelpAt = 16;
  static constexpr int kMostHelpers = 7;
  // Ignored directories listed before the index is read instead.
  static constexpr std::size_t kMostIgnoredListed = 4096;

  struct Pending {
    fs::path dir;
    ignore::Ignore parent;
    bool ignored;  // left out by the ignore rules
  };

  // The paths of the worktree's index (what git tracks), read as libgit2
  // reads them once its files are checked.
  GitResult<IndexPaths> load_tracked_paths() const {
    auto repository = open_repository(worktree_, RepoFiles::Index);
    if (!repository) return std::unexpected(std::move(repository.error()));
    return IndexPaths::of(**repository);
  }

  std::string_view relative(const fs::path& inside) const {
    return std::string_view(inside.native()).substr(worktree_.native().size() + 1);
  }

  // Whether the index holds `dir` itself (a gitlink) or anything below it.
  bool holds_tracked(const fs::path& dir) const {
    const std::string_view rel = relative(dir);
    return index_->at(rel) != ignore::IndexedAs::Nothing || index_->holds_below(rel);
  }

  // Lists every pending directory and those found in them, on the caller's
  // thread and helpers once there are enough; returns once all are listed or
  // the check has failed.
  void list_pending() {
    std::vector<std::thread> helpers;
    helpers.reserve(kMostHelpers);  // a running thread is never dropped by a growing vector
    int taken = 0;
    for (;;) {
      std::unique_lock lock(mutex_);
      if (taken == 0 && pending_.size() >= kHelpAt) {
        taken = detail::take_helpers(kMostHelpers);
        lock.unlock();
        // Helpers that cannot start (out of memory, say) leave the work to
        // those that did: nothing thrown here may pass the joins below.
        try {
          for (int i = 0; i < taken; ++i) {
            auto thread = base::spawn_thread("worktree-check", [this] { work(); });
            if (thread) helpers.push_back(std::move(*thread));
          }
        } catch (...) {
        }
        detail::give_helpers(taken - static_cast<int>(helpers.size()));
        taken = std::max(static_cast<int>(helpers.size()), 1);
        lock.lock();
      }
      if (!step(lock)) break;
    }
    for (std::thread& helper : helpers) helper.join();
    if (!helpers.empty()) detail::give_helpers(static_cast<int>(helpers.size()));
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (step(lock)) {
    }
  }

  // What the listing of one directory found.
  struct Found {
    std::vector<Pending> children;
    std::vector<Pending> unlisted;                // ignored, past the most listed before the index
    std::optional<fs::path> planted;              // in an ignored directory, before the index
    std::optional<fs::path> repository;           // in an ignored directory, before the index
  };

  // Lists one directory, waiting for one while others are being listed;
  // false once nothing is left or the check has failed. Holds `lock` on
  // return.
  bool step(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return failure_ || !pending_.empty() || listing_ == 0; });
    if (failure_ || pending_.empty()) {
      changed_.notify_all();
      return false;
    }
    Pending next = std::move(pending_.back());
    pending_.pop_back();
    ++listing_;
    const bool may_list_ignored = ignored_listed_ < kMostIgnoredListed;
    if (next.ignored) ++ignored_listed_;
    lock.unlock();
    Found found;
    std::optional<GitError> failed;
    try {
      failed = list(next, may_list_ignored, found);
    } catch (...) {
      // The text fits the string's own buffer: making it allocates nothing.
      failed = make_error("out of memory");
    }
    lock.lock();
    --listing_;
    try {
      if (failed && !failure_) failure_ = std::move(*failed);
      for (Pending& child : found.children) pending_.push_back(std::move(child));
      for (Pending& child : found.unlisted) unlisted_.push_back(std::move(child));
      if (found.planted) planted_.push_back(std::move(*found.planted));
      if (found.repository) repositories_.push_back(std::move(*found.repository));
    } catch (...) {
      // Out of memory: the check fails rather than miss a directory, and no
      // exception leaves a thread the caller still has to join. (The text
      // fits the string's own buffer: making it allocates nothing.)
      if (!failure_) failure_ = make_error("out of memory");
    }
    changed_.notify_all();
    return true;
  }

  // The subdirectories of `next` to enter, or what fails the check.
  // `may_list_ignored`: ignored directories found may be listed before the
  // index is read.
  std::optional<GitError> list(const Pending& next, bool may_list_ignored, Found& found) {
    const Listing listing = list_directory(next.dir, reads_, next.ignored);
    if (listing.error != 0)
      return make_io_error({listing.error, std::system_category()},
                           "failed to list " + next.dir.string() + ": " + base::os_error_text(listing.error));
    if (next.ignored) return list_ignored(next, listing, may_list_ignored, found);
    if (next.dir != worktree_ && listing.has_git) {
      if (nested_ != nullptr) {
        const std::lock_guard lock(nested_mutex_);
        nested_->push_back(next.dir);
      }
      return std::nullopt;
    }
    if (listing.planted) return detail::not_regular(next.dir / *listing.planted);
    if (listing.subdirectories.empty()) return std::nullopt;
    const ignore::Ignore node = next.parent.add_child(next.dir).first;
    for (const std::string& name : listing.subdirectories) {
      fs::path child = next.dir / name;
      const bool ignored = node.matched_path(child.native(), true).is_ignore();
      // Nothing in an ignored directory is read unless the index holds it:
      // its attributes, or a submodule there.
      if (ignored && !reads_.attributes && !reads_.submodules) continue;
      (ignored && !may_list_ignored ? found.unlisted : found.children).push_back({std::move(child), node, ignored});
    }
    return std::nullopt;
  }

  // An ignored directory: before the index is read, what git may read in it
  // is noted and everything below is listed; after, only the way to tracked
  // paths is.
  std::optional<GitError> list_ignored(const Pending& next, const Listing& listing, bool may_list_ignored,
                                       Found& found) {
    if (listing.has_git) {
      if (nested_ == nullptr) return std::nullopt;
      if (index_ == nullptr) {
        found.repository = next.dir;
      } else if (index_->at(relative(next.dir)) == ignore::IndexedAs::Submodule) {
        const std::lock_guard lock(nested_mutex_);
        nested_->push_back(next.dir);
      }
      return std::nullopt;
    }
    if (listing.planted) {
      // git reads it for the tracked paths below (none below a gitlink).
      if (index_ == nullptr) found.planted = next.dir / *listing.planted;
      else if (index_->holds_below(relative(next.dir))) return detail::not_regular(next.dir / *listing.planted);
    }
    for (const std::string& name : listing.subdirectories) {
      fs::path child = next.dir / name;
      if (index_ != nullptr && !holds_tracked(child)) continue;
      (index_ == nullptr && !may_list_ignored ? found.unlisted : found.children)
          .push_back({std::move(child), next.parent, true});
    }
    return std::nullopt;
  }

  const GitReads& reads_;
  const fs::path& worktree_;
  std::vector<fs::path>* nested_;
  std::mutex nested_mutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Pending> pending_;     // under mutex_
  std::size_t listing_ = 0;          // directories being listed; under mutex_
  std::optional<GitError> failure_;  // under mutex_
  std::size_t ignored_listed_ = 0;   // under mutex_
  // Found in ignored directories before the index is read; under mutex_.
  std::vector<Pending> unlisted_;
  std::vector<fs::path> planted_;
  std::vector<fs::path> repositories_;
  const IndexPaths* index_ = nullptr;  // set once the index is read, before listing again
};

GitResult<void> check_worktree(const fs::path& worktree, const GitReads& reads, std::vector<fs::path>* nested) {
  ignore::IgnoreSettings settings;
  ignore::IgnoreOptions& options = settings.options;
  options.hidden = false;
  options.ignore = false;
  options.parents = false;
  const ignore::Ignore root = ignore::Ignore::build_root(settings);
  const ignore::Ignore above = root.add_parents(worktree).first;
  return DirectoryCheck(reads, worktree, nested).run(above);
}

// Whether "git log" decorates commits with the refs that point at them,
// whatever the format: "log.decorate" true, "short" or "full" ("auto"
// decorates only on a terminal, which git's output here never is).
GitResult<bool> log_decorates(const GitDirs& dirs) {
  auto config = detail::read_repository_config(dirs);
  if (!config) return std::unexpected(std::move(config.error()));
  auto setting = config->entries.last("log", "decorate");
  if (!setting) return false;
  if (*setting && (**setting == "short" || **setting == "full")) return true;
  return (!*setting || !(*setting)->empty()) && dorvilignore::config_bool(*setting);
}

GitResult<void> check_repository(const GitDirs& dirs, const GitReads& reads, int depth) {
  RepoFiles files = reads.files;
  if (reads.log) {
    auto decorates = log_decorates(dirs);
    if (!decorates) return std::unexpected(std::move(decorates.error()));
    if (*decorates) files = files | RepoFiles::Refs;
  }
  if (auto r = check_repository_files(dirs, files); !r) return r;
  if (auto r = check_revision_refs(dirs, reads.revisions); !r) return r;
  if (dirs.worktree.empty()) return {};
  if (reads.submodules) {
    if (auto r = detail::check_file(dirs.worktree / ".gitmodules"); !r) return r;
  }
  if (!reads.attributes && !reads.untracked && !reads.submodules) return {};
  std::vector<fs::path> nested;
  if (auto r = check_worktree(dirs.worktree, reads, reads.submodules ? &nested : nullptr); !r) return r;
  if (depth >= kMaxNestedRepositories) return {};
  for (const fs::path& submodule : nested) {
    auto inner = find_git_dirs(submodule, false);
    if (!inner) {
      if (inner.error().is_not_found()) continue;
      return std::unexpected(std::move(inner.error()));
    }
    if (auto r = check_repository(*inner, reads, depth + 1); !r) return r;
  }
  return {};
}

GitResult<void> check_now(const fs::path& dir, const GitReads& reads) {
  auto dirs = find_git_dirs(dir, true);
  if (!dirs) {
    if (dirs.error().is_not_found()) return {};
    return std::unexpected(std::move(dirs.error()));
  }
  return check_repository(*dirs, reads, 0);
}

}  // namespace

base::rt::Task<GitResult<void>> check_before_git(std::filesystem::path dir, GitReads reads) {
  base::rt::Runtime* runtime = base::rt::Runtime::current();
  if (runtime == nullptr) co_return std::unexpected(make_error("no runtime is current"));
  auto handle = runtime->spawn_blocking(
      [dir = std::move(dir), reads = std::move(reads)] { return check_now(dir, reads); });
  auto join = handle.join();
  auto joined = co_await std::move(join);
  if (!joined) co_return std::unexpected(make_error(joined.error().message()));
  co_return std::move(*joined);
}

std::vector<std::string> git_program_args(std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "core.fsmonitor=false"});
  return args;
}

}  // namespace varno::git
