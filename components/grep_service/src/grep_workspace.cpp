#include "grep_service/grep_workspace.hpp"

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"

namespace varno {

std::string workspace_path_text(const std::string& root) { return base::is_valid_utf8(root) ? root : "<unknown>"; }

WorkspaceIndexStatus no_index_status(const std::string& root, std::uint8_t state, std::uint64_t size,
                                     std::optional<std::string> bootstrap) {
  static constexpr const char* kNames[] = {"pending", "too_large", "build_failed", "error", "ready"};
  WorkspaceIndexStatus status;
  status.workspace_path = workspace_path_text(root);
  status.no_index_reason = kNames[state <= 4 ? state : 0];
  status.bootstrap = std::move(bootstrap);
  if (state == 1) status.no_index_size = static_cast<double>(size);
  return status;
}

std::string format_git_status(const WorkspaceChanges& changes) {
  std::vector<std::pair<std::string_view, WorkspaceChangeKind>> sorted;
  sorted.reserve(changes.size());
  for (const auto& [path, kind] : changes) sorted.emplace_back(path, kind);
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  for (const auto& [path, kind] : sorted) {
    switch (kind) {
      case WorkspaceChangeKind::Created: text += " A"; break;
      case WorkspaceChangeKind::Modified: text += " M"; break;
      case WorkspaceChangeKind::Deleted: text += " D"; break;
    }
    text += ' ';
    text += path;
    text += '\n';
  }
  return text;
}

}  // namespace varno
