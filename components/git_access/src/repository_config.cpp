#include "repository_config.hpp"

#include <utility>
#include <vector>

#include "ignore/global_excludes.hpp"
#include "planted_files.hpp"

namespace varno::git::detail {

namespace fs = std::filesystem;

namespace {

// Git's own limit on nested includes.
constexpr int kMaxIncludeDepth = 10;
// Configuration files are small; one this big is not read (git itself
// would, but nothing here is worth the memory).
constexpr std::size_t kMaxConfigFile = std::size_t{16} << 20;
// Includes within git's depth can still fan out to more files than any
// configuration holds; past this many the reading fails instead of going on
// (git would still be reading them).
constexpr int kMaxConfigFiles = 4096;

fs::path expand_home(const std::string& text) {
  if (text == "~" || text.starts_with("~/")) {
    if (auto home = ignore::home_directory()) return fs::path(home->native() + text.substr(1));
  }
  return fs::path(text);
}

bool is_include(const dorvilignore::ConfigSection& section) {
  return (section.name == "include" && !section.subsection) || (section.name == "includeif" && section.subsection);
}

// Git's reading of one configuration, ended early where git would end.
struct Reading {
  dorvilignore::GitConfig& into;
  // Includes nested beyond git's limit make git refuse the whole
  // configuration; nothing more is read then (a file that includes itself
  // many times over would otherwise be read without end).
  bool refused = false;
  int files = 0;
};

// Appends `file`'s sections, the files its includes name in place of each
// include, as git merges them.
GitResult<void> read_into(const fs::path& file, int depth, Reading& reading) {
  if (reading.refused) return {};
  if (++reading.files > kMaxConfigFiles)
    return std::unexpected(make_error("too many configuration files included, the last " + file.string()));
  if (auto checked = check_file(file); !checked) return checked;
  auto text = read_small_file(file, kMaxConfigFile);
  if (!text) {
    if (text.error().not_regular_file) return std::unexpected(std::move(text.error()));
    return {};  // unreadable or too large: git reports it, or reads it itself
  }
  if (!*text) return {};
  auto parsed = dorvilignore::parse_git_config(**text, file, std::nullopt, false);
  if (!parsed) return {};
  for (auto& section : parsed->sections) {
    std::vector<fs::path> included;
    if (is_include(section)) {
      for (const auto& [key, value] : section.entries) {
        if (key != "path" || !value || value->empty()) continue;
        fs::path named = expand_home(*value);
        included.push_back(named.is_relative() ? file.parent_path() / named : named);
      }
    }
    reading.into.sections.push_back(std::move(section));
    for (const fs::path& next : included) {
      if (depth >= kMaxIncludeDepth) {
        reading.refused = true;
        return {};
      }
      if (auto read = read_into(next, depth + 1, reading); !read) return read;
      if (reading.refused) return {};
    }
  }
  return {};
}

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
  fs::path named = expand_home(*text);
  return named.is_relative() ? base / named : named;
}

GitResult<RepositoryConfig> read_repository_config(const GitDirs& dirs) {
  RepositoryConfig config;
  Reading reading{config.entries};
  std::vector<fs::path> files{dirs.common_dir / "config"};
  if (dirs.git_dir != dirs.common_dir) files.push_back(dirs.git_dir / "config");
  files.push_back(dirs.git_dir / "config.worktree");
  for (const fs::path& file : files) {
    if (auto read = read_into(file, 0, reading); !read) return std::unexpected(std::move(read.error()));
  }
  return config;
}

}  // namespace varno::git::detail
