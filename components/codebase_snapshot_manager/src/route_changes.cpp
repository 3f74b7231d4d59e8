#include <algorithm>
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

// A codebase reached through a spelling of a directory at `place` below its root.
struct Target {
  const std::string* uuid;
  std::string place;
};

// The registered path's spellings (resolved, and as registered), each with
// the registered directory's place below `root`; none when neither spelling
// lies under the root. The resolved spelling tells the place first: the
// registered one may pass through a link inside the root.
std::vector<std::pair<std::string, std::string>> registered_spellings(const CodebaseEntry& entry,
                                                                      const std::string& root) {
  std::vector<std::string> spellings;
  for (const std::string* spelling : {&entry.resolved_path, &entry.watched_path})
    if (!spelling->empty()) spellings.push_back(normal_form(*spelling));
  std::optional<std::string> place;
  for (const auto& spelling : spellings)
    if (!place) place = base::path::strip_prefix(spelling, root);
  std::vector<std::pair<std::string, std::string>> out;
  if (place)
    for (auto& spelling : spellings) out.emplace_back(std::move(spelling), *place);
  return out;
}

// `relative` (to a spelling of the registered directory) made relative to
// the root, the directory lying at `place` under it.
std::string below(const std::string& place, const std::string& relative) {
  if (place.empty() || relative.empty()) return place + relative;
  return base::path::join(place, relative);
}

}  // namespace

std::map<std::string, std::vector<std::string>> route_changes(const CodebaseMap& codebases,
                                                              const std::vector<std::string>& paths,
                                                              std::string_view base_dir) {
  std::unordered_map<std::string, std::vector<Target>> targets_by_prefix;
  for (const auto& [uuid, entry] : codebases) {
    const std::string root = normal_form(entry.root);
    targets_by_prefix[root].push_back({&uuid, ""});
    for (const auto& [spelling, place] : registered_spellings(entry, root))
      if (spelling != root) targets_by_prefix[spelling].push_back({&uuid, place});
  }

  std::map<std::string, std::vector<std::string>> routed;
  if (targets_by_prefix.empty()) return routed;
  std::vector<const std::string*> reached;
  for (const auto& path : paths) {
    if (base::path::starts_with(path, base_dir) || climbs(path)) continue;
    reached.clear();
    std::optional<std::string> ancestor = normal_form(path);
    for (; ancestor; ancestor = base::path::parent(*ancestor)) {
      auto found = targets_by_prefix.find(*ancestor);
      if (found == targets_by_prefix.end()) continue;
      auto relative = base::path::strip_prefix(path, *ancestor);
      if (!relative) continue;
      for (const Target& target : found->second) {
        if (std::find(reached.begin(), reached.end(), target.uuid) != reached.end()) continue;
        reached.push_back(target.uuid);
        routed[*target.uuid].push_back(below(target.place, *relative));
      }
    }
  }
  return routed;
}

}  // namespace codebase_snapshot_manager
