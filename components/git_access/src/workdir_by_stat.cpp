#include "workdir_by_stat.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>
#include <unordered_set>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "git_objects.hpp"

namespace varno::git::detail {

namespace fs = std::filesystem;

namespace {

// Whether libgit2 may open `path`: it is missing, or a regular file once
// links are followed. (One it may not read it takes for a missing file.)
bool safe_to_open(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
  return S_ISREG(st.st_mode);
}

std::optional<fs::path> configured_path(git_repository& repository, const char* key, const fs::path& root) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, &repository) != 0) return std::nullopt;
  Config config(raw);
  git_buf buf = GIT_BUF_INIT;
  std::optional<fs::path> out;
  if (git_config_get_path(&buf, raw, key) == 0 && buf.ptr != nullptr) out = fs::path(buf.ptr);
  git_buf_dispose(&buf);
  if (out && out->is_relative()) out = root / *out;
  return out;
}


struct FileTime {
  std::int64_t seconds;
  std::uint32_t nanoseconds;
};

// Whether git would look at the file's content again: its status differs
// from what the index recorded, or it may have changed within the index's
// own time stamp (git's "racy" entry).
bool stat_differs(const git_index_entry& entry, const struct stat& st, const FileTime& index_written) {
  auto differs = [](const git_index_time& recorded, const struct timespec& now) {
    if (recorded.seconds != static_cast<std::int32_t>(now.tv_sec)) return true;
    // An index written without nanoseconds compares seconds only.
    return recorded.nanoseconds != 0 && recorded.nanoseconds != static_cast<std::uint32_t>(now.tv_nsec);
  };
  if (entry.file_size != static_cast<std::uint32_t>(st.st_size)) return true;
  if (differs(entry.mtime, st.st_mtim) || differs(entry.ctime, st.st_ctim)) return true;
  if (entry.ino != static_cast<std::uint32_t>(st.st_ino)) return true;
  if ((entry.mode & 0100) != (static_cast<std::uint32_t>(st.st_mode) & 0100)) return true;
  return entry.mtime.seconds > index_written.seconds ||
         (entry.mtime.seconds == index_written.seconds && entry.mtime.nanoseconds >= index_written.nanoseconds);
}

}  // namespace

std::optional<fs::path> unsafe_rules_file(git_repository& repository, const ignore::GitWorktree& rules,
                                          const IndexPaths& index) {
  std::vector<fs::path> named;
  if (rules.excludes_file) named.push_back(*rules.excludes_file);
  if (auto attributes = configured_path(repository, "core.attributesfile", rules.root)) named.push_back(*attributes);
  for (const fs::path& path : named)
    if (!safe_to_open(path)) return path;

  // The root, then each directory on the way to a tracked file once;
  // neighbours in the sorted index mostly share their directory.
  std::vector<std::string_view> dirs = {std::string_view()};
  std::unordered_set<std::string_view> seen;
  std::string_view last_parent;
  for (const auto& [path, kind] : index.entries()) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view parent = path.substr(0, slash);
    if (parent == last_parent) continue;
    last_parent = parent;
    for (std::size_t end = path.find('/'); end != std::string_view::npos && end <= slash; end = path.find('/', end + 1))
      if (seen.insert(path.substr(0, end)).second) dirs.push_back(path.substr(0, end));
  }

  // Looked up relative to the root, which spares each lookup the root's
  // own path, on a few threads at once: a large worktree has thousands.
  const base::UniqueFd root(::open(rules.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return rules.root / ".gitignore";
  auto check = [&](std::size_t from, std::size_t step) -> std::optional<fs::path> {
    std::string rel;
    for (std::size_t i = from; i < dirs.size(); i += step) {
      for (const char* name : {".gitignore", ".gitattributes"}) {
        rel.assign(dirs[i]);
        if (!rel.empty()) rel += '/';
        rel += name;
        struct stat st {};
        const bool fine = ::fstatat(root.get(), rel.c_str(), &st, 0) == 0
                              ? S_ISREG(st.st_mode)
                              : errno == ENOENT || errno == ENOTDIR || errno == EACCES;
        if (!fine) return rules.root / rel;
      }
    }
    return std::nullopt;
  };
  // Directory i goes to share i % kShares; share 0 is this thread's, and
  // so is the share of a helper that did not start.
  constexpr std::size_t kShares = 4;
  if (dirs.size() <= 256) return check(0, 1);
  std::vector<std::future<std::optional<fs::path>>> helpers;
  try {
    while (helpers.size() + 1 < kShares)
      helpers.push_back(std::async(std::launch::async, check, helpers.size() + 1, kShares));
  } catch (const std::system_error&) {
  }
  std::optional<fs::path> found = check(0, kShares);
  for (std::size_t share = helpers.size() + 1; share < kShares && !found; ++share) found = check(share, kShares);
  for (auto& helper : helpers) {
    auto theirs = helper.get();
    if (!found) found = std::move(theirs);
  }
  return found;
}

GitResult<std::vector<ChangedFile>> workdir_changes_by_stat(git_repository& repository, const fs::path& root,
                                                            const std::vector<std::string>& staged) {
  git_index* raw = nullptr;
  if (int rc = git_repository_index(&raw, &repository); rc < 0) return std::unexpected(last_git_error(rc));
  Index index(raw);
  FileTime index_written{0, 0};
  if (struct stat st {}; ::stat((fs::path(git_repository_path(&repository)) / "index").c_str(), &st) == 0)
    index_written = {st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};

  std::vector<ChangedFile> out;
  std::string_view last_conflict;
  const std::size_t count = git_index_entrycount(raw);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(raw, i);
    if (entry == nullptr || entry->path == nullptr || !is_regular_file_mode(entry->mode)) continue;
    const std::string_view path = entry->path;
    if (!base::is_valid_utf8(path) || std::binary_search(staged.begin(), staged.end(), path)) continue;
    if (GIT_INDEX_ENTRY_STAGE(entry) != 0) {
      if (path != last_conflict) out.push_back({std::string(path), true, TreeChangeKind::Modified});
      last_conflict = path;
      continue;
    }
    struct stat st {};
    const fs::path file = root / std::string(path);
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) out.push_back({std::string(path), true, TreeChangeKind::Deleted});
      else out.push_back({std::string(path), true, TreeChangeKind::Modified});
      continue;
    }
    if ((entry->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) != 0) {
      out.push_back({std::string(path), true, TreeChangeKind::Added});
      continue;
    }
    if (!S_ISREG(st.st_mode) || stat_differs(*entry, st, index_written))
      out.push_back({std::string(path), true, TreeChangeKind::Modified});
  }
  return out;
}

}  // namespace varno::git::detail
