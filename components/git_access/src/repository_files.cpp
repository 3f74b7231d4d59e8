#include "git_access/repository_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <git2/errors.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.hpp"

namespace varno::git {
namespace {

namespace fs = std::filesystem;

// Git's own limits: nested alternates beyond five are ignored, and no ref
// name nests deeper than a path can.
constexpr int kMaxAlternateDepth = 5;
constexpr int kMaxRefDepth = 64;
// The ".git" file, "commondir" and "alternates" are a line or a few; a
// bigger one is not git's.
constexpr std::size_t kMaxSmallFile = 1 << 20;

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

GitError not_regular(const fs::path& path) {
  GitError error = make_error("not a regular file: " + path.string());
  error.not_regular_file = true;
  return error;
}

GitError not_found(std::string text) {
  GitError error = make_error(std::move(text));
  error.code = GIT_ENOTFOUND;
  error.klass = GIT_ERROR_REPOSITORY;
  return error;
}

enum class Kind { Missing, Regular, Directory, Other };

// What `path` is once links are followed; a dangling link counts as missing,
// as it does for git.
Kind kind_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Kind::Missing;
  if (S_ISREG(st.st_mode)) return Kind::Regular;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  return Kind::Other;
}

// A file where git wants one: missing or regular is fine.
GitResult<void> check_file(const fs::path& path) {
  const Kind kind = kind_of(path);
  if (kind == Kind::Missing || kind == Kind::Regular) return {};
  return std::unexpected(not_regular(path));
}

// The text of a small regular file; none when it is missing. The open does
// not wait for a FIFO's writer, and only a regular file is read.
GitResult<std::optional<std::string>> read_small_file(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
    // A FIFO opened for reading does not fail; a socket does (ENXIO).
    if (errno == ENXIO) return std::unexpected(not_regular(path));
    return std::unexpected(make_io_error({errno, std::system_category()}, "failed to read " + path.string()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(make_io_error({errno, std::system_category()}, "failed to read " + path.string()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
  if (static_cast<std::size_t>(st.st_size) > kMaxSmallFile)
    return std::unexpected(make_error("file too large: " + path.string()));
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(make_io_error({errno, std::system_category()}, "failed to read " + path.string()));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  return text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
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

// The git directory `candidate` is, if it is one.
GitResult<std::optional<GitDirs>> as_git_dir(const fs::path& candidate) {
  if (kind_of(candidate) != Kind::Directory) return std::nullopt;
  auto common = common_dir_of(candidate);
  if (!common) return std::unexpected(std::move(common.error()));
  if (!looks_like_git_dir(candidate, *common)) return std::nullopt;
  return GitDirs{resolved(candidate), resolved(*common)};
}

// The repository whose worktree or git directory `dir` is, if any.
GitResult<std::optional<GitDirs>> repository_at(const fs::path& dir) {
  const fs::path dot_git = dir / ".git";
  switch (kind_of(dot_git)) {
    case Kind::Directory: {
      auto found = as_git_dir(dot_git);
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
      return as_git_dir(named.is_absolute() ? named : dir / named);
    }
    case Kind::Other:
      return std::unexpected(not_regular(dot_git));
    case Kind::Missing:
      break;
  }
  return as_git_dir(dir);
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

GitResult<void> check_open(const GitDirs& dirs) {
  for (const fs::path& file : {dirs.git_dir / "HEAD", dirs.git_dir / "commondir", dirs.git_dir / "gitdir",
                               dirs.git_dir / "config", dirs.git_dir / "config.worktree", dirs.common_dir / "config"}) {
    if (auto r = check_file(file); !r) return r;
  }
  return {};
}

GitResult<void> check_refs(const GitDirs& dirs) {
  if (auto r = check_file(dirs.common_dir / "packed-refs"); !r) return r;
  if (auto r = check_tree(dirs.common_dir / "refs", 0); !r) return r;
  if (dirs.git_dir != dirs.common_dir) return check_tree(dirs.git_dir / "refs", 0);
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

// Object directories already checked, by device and inode.
using SeenDirs = std::vector<std::pair<dev_t, ino_t>>;

// An object directory, then the alternates it names, as libgit2 follows
// them: relative entries only in the repository's own list, comments and
// blank lines skipped, no deeper than git goes, and each directory once
// (a list naming the same directories again and again stays cheap).
GitResult<void> check_object_dir(const fs::path& objects, int depth, SeenDirs& seen) {
  struct stat st {};
  if (::stat(objects.c_str(), &st) != 0) return {};
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  if (std::find(seen.begin(), seen.end(), id) != seen.end()) return {};
  seen.push_back(id);
  if (depth == 0) {
    if (auto r = check_file(objects / "info" / "commit-graph"); !r) return r;
  }
  if (auto r = check_tree(objects / "pack", kMaxRefDepth); !r) return r;
  auto text = read_small_file(objects / "info" / "alternates");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text || depth >= kMaxAlternateDepth) return {};
  std::string_view rest = **text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '.' && depth > 0) continue;
    const fs::path named{std::string(line)};
    if (auto r = check_object_dir(named.is_absolute() ? named : objects / named, depth + 1, seen); !r) return r;
  }
  return {};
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
  if (has_any(what, RepoFiles::Refs)) {
    if (auto r = check_refs(dirs); !r) return r;
  }
  if (has_any(what, RepoFiles::Index)) {
    if (auto r = check_index(dirs); !r) return r;
  }
  if (has_any(what, RepoFiles::Attributes)) {
    if (auto r = check_file(dirs.common_dir / "info" / "attributes"); !r) return r;
  }
  if (has_any(what, RepoFiles::Objects)) {
    SeenDirs seen;
    return check_object_dir(dirs.common_dir / "objects", 0, seen);
  }
  return {};
}

}  // namespace varno::git
