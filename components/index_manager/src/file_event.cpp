#include "index_manager/file_event.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "git_access/git_repository.hpp"
#include "index_manager/refresh.hpp"

namespace varno {

namespace {

constexpr std::string_view kTarget = "varno::manager";

// Walks the components of a "/"-separated path: repeated separators and "."
// components are skipped, as a component-wise comparison does.
class Components {
 public:
  explicit Components(std::string_view path) : rest_(path) {}
  std::optional<std::string_view> next() {
    for (;;) {
      while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
      if (rest_.empty()) return std::nullopt;
      const auto end = rest_.find('/');
      const auto part = rest_.substr(0, end);
      rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
      if (part != ".") return part;
    }
  }

 private:
  std::string_view rest_;
};

// The rest of `path` after `root` when `root` is a component-wise prefix of
// it; "" when they are equal. `path` must be absolute like `root`.
std::optional<std::string> strip_root(std::string_view root, std::string_view path) {
  if (root.starts_with('/') != path.starts_with('/')) return std::nullopt;
  Components r(root);
  Components p(path);
  for (;;) {
    auto rc = r.next();
    if (!rc) break;
    auto pc = p.next();
    if (!pc || *pc != *rc) return std::nullopt;
  }
  std::string rel;
  while (auto pc = p.next()) {
    if (!rel.empty()) rel += '/';
    rel.append(*pc);
  }
  return rel;
}

bool leaves_workspace(std::string_view rel) {
  Components c(rel);
  while (auto part = c.next()) {
    if (*part == "..") return true;
  }
  return false;
}

bool under_git_dir(std::string_view rel) { return rel == ".git" || rel.starts_with(".git/"); }

void on_head_log_event(IndexManager& manager) {
  auto repository = git::open_repository(manager.root, git::RepoFiles::All);
  if (!repository || !manager.head) return;
  std::optional<git::Oid> moved;
  {
    std::lock_guard lock(manager.head->mutex);
    moved = read_head_state(manager.head->value, **repository);
    manager.events->info(fmt::format("git head changed: {} ({})", head_branch_text(manager.head->value),
                                     head_commit_text(manager.head->value)));
  }
  if (moved && manager.status_cache) {
    manager.pending.mark_head_changed();
    manager.events->info("marked HEAD change as pending");
  }
}

void record_event(const FileEventWorkspace& workspace, FileEventKind kind, std::string rel) {
  IndexManager& manager = *workspace.manager;
  if (!base::is_valid_utf8(rel)) return;
  const auto [pending_count, dirty_count] = manager.pending.record(rel, kind);
  LOG_TRACE(kTarget, "on_file_event", {"kind", to_string(kind)}, {"path", rel}, {"pending_count", pending_count},
            {"dirty_count", dirty_count});
  if (pending_count > manager.limits.max_pending_before_signal) {
    if (workspace.try_signal_refresh) workspace.try_signal_refresh(pending_count);
    return;
  }
  if (dirty_count > manager.limits.max_dirty_before_refresh) {
    manager.jobs->spawn([manager = workspace.manager] { process_pending_events(*manager); });
  }
}

}  // namespace

void on_file_event(const FileEventRouting& routing, FileEventKind kind, std::string_view path) {
  // The system would cut such a path at the NUL and name another file.
  if (path.find('\0') != std::string_view::npos) {
    LOG_DEBUG(kTarget, "ignoring file event with a NUL byte in its path", {"kind", to_string(kind)});
    return;
  }
  const FileEventWorkspace* workspace = nullptr;
  std::string rel;
  for (const auto& candidate : routing.workspaces) {
    if (auto stripped = strip_root(candidate.manager->root.native(), path)) {
      workspace = &candidate;
      rel = std::move(*stripped);
      break;
    }
  }
  if (workspace == nullptr || leaves_workspace(rel)) return;
  IndexManager& manager = *workspace->manager;

  if (under_git_dir(rel)) {
    if (rel == ".git/logs/HEAD") {
      on_head_log_event(manager);
    } else if (rel == ".git/index") {
      if (manager.status_cache) {
        manager.pending.mark_index_changed();
        manager.events->info("marked index change as pending");
      }
    }
  } else if (!manager.builder->accepts_path(rel)) {
    LOG_TRACE(kTarget, "ignoring file event", {"path", rel});
  } else {
    record_event(*workspace, kind, std::move(rel));
  }

  const std::string& root = manager.root.native();
  if (routing.notify_listeners && base::is_valid_utf8(root)) routing.notify_listeners(root);
}

void process_pending_events(IndexManager& manager) {
  auto taken = manager.pending.take_dirty();
  if (!taken) return;
  auto repository = git::open_repository(manager.root, git::RepoFiles::All);
  if (!repository) {
    // Nothing is lost: the changes go back (clean) for the next refresh.
    for (auto& [path, event] : *taken) event.dirty = false;
    manager.pending.record_events(*taken);
    return;
  }
  drop_ignored_events(manager, **repository, *taken);
  manager.pending.record_events(*taken);
}

}  // namespace varno
