#include "snapvault/git_dir/capture.hpp"

#include <unordered_set>

#include "snapvault/git_component.hpp"
#include "snapvault/git_dir/config_sanitize.hpp"
#include "snapvault/git_dir/enumerate.hpp"

namespace snapvault::git_dir {

namespace {

bool is_config_path(std::string_view path) { return path == ".git/config" || path == ".git/config.worktree"; }

}  // namespace

bool is_transformed_path(std::string_view path) {
  return is_config_path(path) || enumerate::is_reflog_path(path);
}

std::string transform_content(std::string_view path, std::string_view bytes) {
  if (is_config_path(path)) return config_sanitize::sanitize_config(bytes);
  return enumerate::redact_reflog_userinfo(bytes);
}

void merge_capture(Plan& plan, const std::filesystem::path& root, const SecondaryIndex& index, PlanMode mode,
                   ShadowRepo& repo) {
  const auto records = enumerate::enumerate_git_dir(root);
  const IndexView view = index.view();
  std::unordered_set<std::string_view> captured;
  captured.reserve(records.size());
  for (const auto& record : records) captured.insert(record.path.bytes());

  for (const auto& record : records) {
    const std::string_view path = record.path.bytes();
    const index::IndexEntry* entry = nullptr;
    if (auto at = view.find(path)) entry = &view.entries[*at];
    const bool clean = entry != nullptr && !entry->removed() && entry->stat == record.stat &&
                       (!view.timestamp || entry->stat.mtime_sec < *view.timestamp);
    bool ingest = !clean;
    if (clean && mode.kind == PlanMode::Kind::Startup)
      ingest = is_transformed_path(path) || !repo.has_object(entry->id);
    if (ingest)
      plan.actions.insert_or_assign(std::string(path),
                                    PlanAction{PlanAction::ReuseOrRead{Observation{record.metadata, record.stat}}});
  }

  for (const auto& entry : view.entries) {
    if (entry.removed()) continue;
    const std::string_view path = view.path_of(entry);
    const auto component = git_component_index(path);
    if (!component) continue;
    if (*component > 0 || !captured.contains(path))
      plan.actions.insert_or_assign(std::string(path), PlanAction{PlanAction::Remove{}});
  }
}

}  // namespace snapvault::git_dir
