#include "snapvault/storage/submodules.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "git_access/git_dirs.hpp"
#include "snapvault/io/buffered_file.hpp"

namespace snapvault::shadow_repo::submodules {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "snapvault::storage::submodules";

}  // namespace

std::vector<std::string> parse_gitmodules_paths(std::string_view text) {
  std::vector<std::string> paths;
  bool in_submodule = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_white_space(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      in_submodule = base::ascii_lowercase(line).starts_with("[submodule ");
      continue;
    }
    if (!in_submodule) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || base::trim_white_space(line.substr(0, eq)) != "path") continue;
    std::string_view value = base::trim_white_space(line.substr(eq + 1));
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!value.empty()) paths.emplace_back(value);
  }
  return paths;
}

std::vector<SubmoduleSource> discover_submodules(const fs::path& worktree_root) {
  std::vector<SubmoduleSource> out;
  // A planted FIFO or device here must not block or fill memory.
  const auto text = io::read_regular_file(worktree_root / ".gitmodules");
  if (!text || !base::is_valid_utf8(*text)) return out;
  const auto paths = parse_gitmodules_paths(*text);
  if (paths.empty()) return out;
  for (const auto& listed : paths) {
    // The path comes from the workspace's files: it is checked before it
    // names anything on disk, so "..", absolute paths and the like are never
    // looked at.
    std::string normalized = listed;
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    while (!normalized.empty() && normalized.back() == '/') normalized.pop_back();
    auto prefix = SnapshotTreePath::make(normalized);
    if (!prefix) {
      LOG_DEBUG(kLogTarget, fmt::format("Skipping submodule at {}: invalid prefix: {}", listed, message(prefix.error())));
      continue;
    }
    const fs::path dir = worktree_root / listed;
    struct stat st {};
    if (::stat((dir / ".git").c_str(), &st) != 0) continue;
    auto dirs = varno::git::discover_git_dirs(dir);
    if (!dirs) {
      LOG_DEBUG(kLogTarget, fmt::format("Skipping submodule at {}: discovery failed: {}", listed, dirs.error().message()));
      continue;
    }
    out.push_back(SubmoduleSource{std::move(*prefix), dirs->git_dir / "index", dirs->common_dir / "objects"});
  }
  std::stable_sort(out.begin(), out.end(), [](const SubmoduleSource& a, const SubmoduleSource& b) {
    return a.prefix.bytes().size() > b.prefix.bytes().size();
  });
  LOG_INFO(kLogTarget, fmt::format("Discovered {} initialized submodules for blob reuse", out.size()));
  return out;
}

}  // namespace snapvault::shadow_repo::submodules
