#include "diff_drivers.hpp"

#include "git_access/commit_queries.hpp"
#include "git_access/git_repository.hpp"

namespace varno::git::detail {

GitResult<std::uint32_t> DiffDrivers::flags_for(git_repository& repo, const std::string& path) {
  if (auto it = by_path_.find(path); it != by_path_.end()) return it->second;
  const char* names[] = {"diff"};
  const char* values[1] = {nullptr};
  if (int rc = git_attr_get_many(values, &repo, 0, path.c_str(), 1, names); rc < 0)
    return std::unexpected(make_error(libgit2_error_text(rc)));
  std::uint32_t flags = 0;
  switch (git_attr_value(values[0])) {
    case GIT_ATTR_VALUE_FALSE: flags = GIT_DIFF_FORCE_BINARY; break;
    case GIT_ATTR_VALUE_TRUE: flags = GIT_DIFF_FORCE_TEXT; break;
    case GIT_ATTR_VALUE_STRING: flags = named(repo, values[0]); break;
    default: break;
  }
  by_path_.emplace(path, flags);
  return flags;
}

std::uint32_t DiffDrivers::named(git_repository& repo, const std::string& name) {
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  std::uint32_t flags = 0;
  // A configuration that cannot be read, or a value that is not a boolean,
  // leaves the decision to the contents, as in the library.
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, &repo) == 0) {
    const Config config(raw);
    int binary = 0;
    if (git_config_get_bool(&binary, raw, ("diff." + name + ".binary").c_str()) == 0)
      flags = binary ? GIT_DIFF_FORCE_BINARY : GIT_DIFF_FORCE_TEXT;
  }
  git_error_clear();
  by_name_.emplace(name, flags);
  return flags;
}

}  // namespace varno::git::detail
