#include <unordered_map>

#include "base/path.hpp"
#include "codebase_snapshot_manager/codebase_table.hpp"

namespace codebase_snapshot_manager {
namespace {

std::string normal_form(std::string_view path) { return base::path::from_components(base::path::components(path)); }

bool climbs(std::string_view path) {
  base::path::Components parts(path);
  while (auto part = parts.next())
    if (part->kind == base::path::ComponentKind::ParentDir) return true;
  return false;
}

}  // namespace

std::map<std::string, std::vector<std::string>> route_changes(const CodebaseMap& codebases,
                                                              const std::vector<std::string>& paths,
                                                              std::string_view base_dir) {
  std::unordered_map<std::string, std::vector<const std::string*>> uuids_by_root;
  for (const auto& [uuid, entry] : codebases) uuids_by_root[normal_form(entry.root)].push_back(&uuid);

  std::map<std::string, std::vector<std::string>> routed;
  if (uuids_by_root.empty()) return routed;
  for (const auto& path : paths) {
    if (base::path::starts_with(path, base_dir) || climbs(path)) continue;
    std::optional<std::string> ancestor = normal_form(path);
    for (; ancestor; ancestor = base::path::parent(*ancestor)) {
      auto root = uuids_by_root.find(*ancestor);
      if (root == uuids_by_root.end()) continue;
      auto relative = base::path::strip_prefix(path, *ancestor);
      if (!relative) continue;
      for (const std::string* uuid : root->second) routed[*uuid].push_back(*relative);
    }
  }
  return routed;
}

}  // namespace codebase_snapshot_manager
