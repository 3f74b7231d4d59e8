#include "codebase_snapshot_client/codebase_resolution.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <filesystem>

#include "base/log.hpp"
#include "codebase_snapshot_manager/codebase_kind.hpp"
#include "git_access/git_dirs.hpp"
#include "snapvault/ignore/walk.hpp"

namespace codebase_snapshot_client {

namespace fs = std::filesystem;
using snapvault::IoError;
using snapvault::IoErrorKind;

namespace {

constexpr std::uint8_t kMainWorktree = 1;
constexpr std::uint8_t kLinkedWorktree = 3;
constexpr std::uint8_t kUnversioned = 5;

// Why an entry is refused, or nothing while it may still be accepted.
using Verdict = std::optional<CodebaseRejectionReason>;

std::expected<struct stat, IoError> stat_following(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os());
  return st;
}

// The kind git gives the directory's ".git": a main or a linked worktree's
// git directory; anything git does not open as one counts as unversioned.
std::uint8_t worktree_kind(const std::string& dir) {
  auto dirs = varno::git::discover_git_dirs(dir);
  if (!dirs) return kUnversioned;
  return dirs->git_dir == dirs->common_dir ? kMainWorktree : kLinkedWorktree;
}

// The bytes an unversioned codebase's snapshot would hold, until they pass
// the limit: regular files by size, links by the length of their target.
std::expected<bool, IoError> within_size_limit(const std::string& dir) {
  // The rules the snapshot of an unversioned codebase will use.
  const snapvault::SnapshotIgnoreConfig rules = codebase_snapshot_manager::ignore_config_for_kind(kUnversioned);
  auto walk = snapvault::ignore::walk::build_walker(dir, rules, 1).build();
  std::uint64_t total = 0;
  while (auto item = walk.next()) {
    if (const auto* error = std::get_if<::ignore::IgnoreError>(&*item))
      return std::unexpected(IoError::custom(IoErrorKind::Other, error->message()));
    const auto& entry = std::get<::ignore::WalkEntry>(*item);
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0) return std::unexpected(IoError::last_os());
    std::uint64_t size = 0;
    if (S_ISREG(st.st_mode)) {
      size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(entry.path(), ec);
      if (ec) return std::unexpected(IoError::os(ec.value()));
      size = target.native().size();
    }
    if (__builtin_add_overflow(total, size, &total))
      return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "directory size overflowed u64"));
    if (total > kMaxUnversionedCodebaseBytes) return false;
  }
  return true;
}

Verdict refuse_uninspectable(const CodebaseSpec& spec, IoError error) {
  log_inspection_failure(spec.path, std::move(error));
  return CodebaseRejectionReason::InspectionFailed;
}

// The resolved kind, or why the entry is refused.
std::expected<std::uint8_t, CodebaseRejectionReason> resolve_one(const CodebaseSpec& spec) {
  using enum CodebaseRejectionReason;
  if (!is_known_codebase_kind(spec.kind)) return std::unexpected(UnknownKind);
  if (spec.environment && (*spec.environment < 1 || *spec.environment > 3)) return std::unexpected(UnknownEnvironment);

  auto st = stat_following(spec.path);
  if (!st) {
    if (st.error().kind() == IoErrorKind::NotFound) return std::unexpected(NotFound);
    return std::unexpected(*refuse_uninspectable(spec, std::move(st.error())));
  }
  if (!S_ISDIR(st->st_mode)) return std::unexpected(NotDirectory);

  std::uint8_t kind = spec.kind;
  if (kind < 6) {
    auto dot_git = stat_following((fs::path(spec.path) / ".git").string());
    if (dot_git) kind = worktree_kind(spec.path);
    else if (dot_git.error().kind() == IoErrorKind::NotFound) kind = kUnversioned;
    else return std::unexpected(*refuse_uninspectable(spec, std::move(dot_git.error())));
  }
  if (kind > 9) return std::unexpected(UnsupportedKind);
  if (kind != kUnversioned) return kind;

  auto within = within_size_limit(spec.path);
  if (!within) return std::unexpected(*refuse_uninspectable(spec, std::move(within.error())));
  if (!*within) return std::unexpected(TooLarge);
  return kind;
}

}  // namespace

bool is_known_codebase_kind(std::uint8_t kind) { return kind <= 11 && kind != 2 && kind != 4; }

ResolvedCodebases resolve_codebase_specs(const std::vector<CodebaseSpec>& specs) {
  ResolvedCodebases out;
  for (const CodebaseSpec& spec : specs) {
    auto kind = resolve_one(spec);
    if (kind) out.accepted.push_back({spec, spec.environment.value_or(0), *kind});
    else out.rejected.push_back({spec, kind.error()});
  }
  return out;
}

void log_inspection_failure(std::string_view path, IoError error) {
  LOG_WARN(kSnapshotLogTarget, "Failed to inspect codebase", {"path", path}, {"error", error.message()});
}

}  // namespace codebase_snapshot_client
