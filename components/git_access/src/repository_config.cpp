#include "repository_config.hpp"

#include <utility>
#include <vector>

#include "planted_files.hpp"

namespace varno::git::detail {

namespace fs = std::filesystem;

namespace {

// Configuration files are small; one this big is not read (git itself
// would, but nothing here is worth the memory).
constexpr std::size_t kMaxConfigFile = std::size_t{16} << 20;

}  // namespace

std::optional<std::string> RepositoryConfig::value(std::string_view section, std::string_view key) const {
  auto last = entries.last(section, key);
  if (!last || !*last) return std::nullopt;
  return **last;
}

std::optional<fs::path> RepositoryConfig::path(std::string_view section, std::string_view key,
                                               const fs::path& base) const {
  auto text = value(section, key);
  if (!text || text->empty()) return std::nullopt;
  fs::path named = dorvilignore::expand_config_path(*text);
  return named.is_relative() ? base / named : named;
}

GitResult<RepositoryConfig> read_repository_config(const GitDirs& dirs) {
  // Each file is checked before it is read; one that is not a regular file
  // ends the walk with its path.
  std::optional<GitError> refused;
  auto read = [&refused](const fs::path& file) -> std::expected<std::optional<std::string>, dorvilignore::Error> {
    GitResult<std::optional<std::string>> text = std::nullopt;
    if (auto checked = check_file(file); !checked) text = std::unexpected(std::move(checked.error()));
    else text = read_small_file(file, kMaxConfigFile);
    if (text) return std::move(*text);
    if (!text.error().not_regular_file) return std::nullopt;  // unreadable or too large: git reports it, or reads it itself
    refused = std::move(text.error());
    return std::unexpected(dorvilignore::Error{refused->text});
  };
  dorvilignore::ConfigIncludeWalk walk(read, std::nullopt, true);
  std::vector<fs::path> files{dirs.common_dir / "config"};
  if (dirs.git_dir != dirs.common_dir) files.push_back(dirs.git_dir / "config");
  files.push_back(dirs.git_dir / "config.worktree");
  for (const fs::path& file : files) {
    auto walked = walk.read_file(file);
    if (walked) continue;
    switch (walked.error().kind) {
      case dorvilignore::IncludeWalkError::Kind::Reader: return std::unexpected(std::move(*refused));
      case dorvilignore::IncludeWalkError::Kind::TooManyFiles:
        return std::unexpected(make_error(std::move(walked.error().error.text)));
      case dorvilignore::IncludeWalkError::Kind::Parse:
      case dorvilignore::IncludeWalkError::Kind::TooDeep:
        // git refuses the whole configuration, and says why in its own
        // words: nothing it would read is left to check.
        break;
    }
    break;
  }
  RepositoryConfig config;
  config.entries = std::move(walk.config());
  return config;
}

}  // namespace varno::git::detail
