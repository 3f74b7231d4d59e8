#include "snapvault/git_dir/enumerate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace snapvault::git_dir::enumerate {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "snapvault::git_dir::enumerate";

std::optional<struct stat> lstat_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool filtered(std::string_view rel) { return rel == "dorvil" || rel.starts_with("dorvil/"); }

void append_file(std::vector<GitDirEntry>& out, const fs::path& full, std::string_view name) {
  auto st = lstat_of(full);
  if (!st || !S_ISREG(st->st_mode)) return;
  auto path = capture_path(name);
  if (!path) return;
  out.push_back(GitDirEntry{std::move(*path), *st, index_stat_of(*st)});
}

}  // namespace

std::optional<SnapshotTreePath> capture_path(std::string_view name) {
  auto path = SnapshotTreePath::make(".git/" + std::string(name));
  if (!path) {
    LOG_WARN(kLogTarget, "git-dir: failed to construct snapshot-tree path; dropping entry", {"rel", name},
             {"error", snapvault::debug(path.error())});
    return std::nullopt;
  }
  return std::move(*path);
}

std::vector<GitDirEntry> enumerate_git_dir(const fs::path& worktree_root) {
  std::vector<GitDirEntry> out;
  const fs::path git_path = worktree_root / ".git";
  auto st = lstat_of(git_path);
  if (!st) return out;
  if (S_ISREG(st->st_mode)) {
    auto path = SnapshotTreePath::make(".git");
    out.push_back(GitDirEntry{std::move(*path), *st, index_stat_of(*st)});
    return out;
  }
  if (!S_ISDIR(st->st_mode)) return out;
  struct stat reftable {};
  if (::stat((git_path / "reftable").c_str(), &reftable) == 0) {
    LOG_DEBUG(kLogTarget, "git-dir: reftable backend detected; skipping capture", {"git_dir", git_path.string()});
    return out;
  }
  for (std::string_view name : GIT_DIR_CAPTURE_FILES) append_file(out, git_path / name, name);
  for (const auto& dir : GIT_DIR_CAPTURE_DIRS) walk_dir(out, git_path, dir.name, dir.namespace_filter);
  return out;
}

void walk_dir(std::vector<GitDirEntry>& out, const fs::path& git_dir, std::string_view rel, bool namespace_filter) {
  const fs::path start = git_dir / rel;
  auto st = lstat_of(start);
  if (!st || !S_ISDIR(st->st_mode)) return;
  // Directories to list, each with its path relative to `start` ("" for start).
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string dir_rel = std::move(stack.back());
    stack.pop_back();
    const fs::path dir = dir_rel.empty() ? start : start / dir_rel;
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
      const int err = errno;
      LOG_DEBUG(kLogTarget, "git-dir: read_dir failed; skipping", {"dir", dir.string()},
                {"error", IoError::os(err).message()});
      continue;
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) break;  // the end, or an error: keep what was read
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat est {};
        if (::fstatat(::dirfd(listing), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISREG(est.st_mode) ? DT_REG : S_ISDIR(est.st_mode) ? DT_DIR : S_ISLNK(est.st_mode) ? DT_LNK : DT_FIFO;
      }
      if (type == DT_LNK) continue;
      const std::string child_rel = dir_rel.empty() ? std::string(name) : dir_rel + "/" + std::string(name);
      if (!base::is_valid_utf8(name)) continue;
      if (type == DT_REG) {
        if (namespace_filter && filtered(child_rel)) continue;
        append_file(out, start / child_rel, std::string(rel) + "/" + child_rel);
      } else if (type == DT_DIR) {
        stack.push_back(child_rel);
      }
    }
    ::closedir(listing);
  }
}

bool is_reflog_path(std::string_view p) { return p == ".git/logs/HEAD" || p.starts_with(".git/logs/refs/"); }

std::string redact_reflog_userinfo(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  std::size_t i = 0;
  while (i < content.size()) {
    const std::size_t scheme = content.find("://", i);
    if (scheme == std::string_view::npos) break;
    const std::size_t start = scheme + 3;
    out.append(content.substr(i, start - i));
    // The user information ends at the last "@" before the authority ends.
    std::size_t end = start, at = std::string_view::npos;
    for (; end < content.size(); ++end) {
      const char c = content[end];
      if (c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') break;
      if (c == '@') at = end;
    }
    i = at == std::string_view::npos ? start : at + 1;
  }
  out.append(content.substr(i));
  return out;
}

}  // namespace snapvault::git_dir::enumerate
