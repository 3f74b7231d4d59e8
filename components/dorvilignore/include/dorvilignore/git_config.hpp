// A small git configuration reader: the sections of config files in file
// order, include.path and includeIf "gitdir:" directives (at most 10 levels
// deep), the global files and the GIT_CONFIG_COUNT environment entries.
// Section and key names are folded to lower case; subsection names are kept
// (`parse_git_config_raw` keeps every name as written).
//
// Thread safety: plain values; every call reads the files afresh.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dorvilignore/error.hpp"

namespace dorvilignore {

struct ConfigSection {
  std::string name;                        // lower case
  std::optional<std::string> subsection;   // case kept
  std::vector<std::pair<std::string, std::optional<std::string>>> entries;  // key (lower case), value
};

struct GitConfig {
  std::vector<ConfigSection> sections;  // merge order

  // Last value of section.key (any subsection when `subsection` is absent
  // and `any_subsection` is set).
  std::optional<std::optional<std::string>> last(std::string_view section, std::string_view key) const;
  bool has_section(std::string_view name) const;
  void append(GitConfig other);
};

// Parses one file's text. Includes are resolved when `resolve_includes` is
// set, relative to `file`, with conditions judged against `git_dir`.
std::expected<GitConfig, Error> parse_git_config(const std::string& text, const std::filesystem::path& file,
                                                 const std::optional<std::filesystem::path>& git_dir,
                                                 bool resolve_includes, int depth = 0);

// One file's text as written: section names, keys and old-style ("[a.b]")
// subsections keep their spelling, includes are not followed.
std::expected<GitConfig, Error> parse_git_config_raw(const std::string& text);

std::expected<GitConfig, Error> read_git_config_file(const std::filesystem::path& file,
                                                     const std::optional<std::filesystem::path>& git_dir,
                                                     bool resolve_includes);

// Global, repository, worktree (when extensions.worktreeConfig is on) and
// environment configuration of the repository whose git directory is given.
std::expected<GitConfig, Error> assemble_repository_config(const std::filesystem::path& git_dir);

// "true", "yes", "on", "1" and a key without value are true; anything else false.
bool config_bool(const std::optional<std::string>& value);

}  // namespace dorvilignore
