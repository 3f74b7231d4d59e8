#include "git_access/git_program_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "dorvilignore/git_config.hpp"
#include "ignore/dir.hpp"
#include "planted_files.hpp"
#include "repository_config.hpp"

namespace varno::git {

namespace {

namespace fs = std::filesystem;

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

Listing list_directory(const fs::path& dir, const GitReads& reads) {
  Listing listing;
  std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
  if (!stream) return listing;
  const int fd = ::dirfd(stream.get());
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name == ".git") {
      listing.has_git = true;
      continue;
    }
    const bool read_by_git = (reads.attributes && name == ".gitattributes") || (reads.untracked && name == ".gitignore");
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
// of the directories it enters, which are the ones its ignore rules leave in
// (read here only where they are regular files). Repositories nested in it
// are not entered; with `nested`, their paths are collected. Directories are
// taken from a stack of their own, so that a deep tree costs no deep calls.
GitResult<void> check_directories(const fs::path& worktree, const ignore::Ignore& above, const GitReads& reads,
                                  std::vector<fs::path>* nested) {
  struct Pending {
    fs::path dir;
    ignore::Ignore parent;
  };
  std::vector<Pending> pending;
  pending.push_back({worktree, above});
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    const Listing listing = list_directory(next.dir, reads);
    if (next.dir != worktree && listing.has_git) {
      if (nested != nullptr) nested->push_back(next.dir);
      continue;
    }
    if (listing.planted) return std::unexpected(detail::not_regular(next.dir / *listing.planted));
    if (listing.subdirectories.empty()) continue;
    const ignore::Ignore node = next.parent.add_child(next.dir).first;
    for (const std::string& name : listing.subdirectories) {
      fs::path child = next.dir / name;
      if (node.matched_path(child.native(), true).is_ignore()) continue;
      pending.push_back({std::move(child), node});
    }
  }
  return {};
}

GitResult<void> check_worktree(const fs::path& worktree, const GitReads& reads, std::vector<fs::path>* nested) {
  ignore::IgnoreSettings settings;
  ignore::IgnoreOptions& options = settings.options;
  options.hidden = false;
  options.ignore = false;
  options.parents = false;
  const ignore::Ignore root = ignore::Ignore::build_root(settings);
  const ignore::Ignore above = root.add_parents(worktree).first;
  return check_directories(worktree, above, reads, nested);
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
