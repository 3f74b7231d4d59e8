// A small git configuration reader: the sections of config files in file
// order, include.path and includeIf "gitdir:" directives (to git's depth),
// the global files and the GIT_CONFIG_COUNT environment entries. Section and
// key names are folded to lower case; subsection names are kept
// (`parse_git_config_raw` keeps every name as written). `ConfigIncludeWalk`
// is git's reading of a configuration with its includes, for every reader
// of one, each with its own way of reading a file.
//
// Thread safety: plain values; every call reads the files afresh; a
// `ConfigIncludeWalk` belongs to the thread that made it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// Why a walk of includes ended early.
struct IncludeWalkError {
  enum class Kind : std::uint8_t {
    Reader,        // the walk's reader failed
    Parse,         // a file git would refuse to parse (git refuses the configuration)
    TooDeep,       // includes nested beyond git's depth (git refuses the configuration)
    TooManyFiles,  // includes within git's depth that fan out past any real configuration
  };
  Kind kind;
  Error error;
};

// How a walk reads one file: its text, none to pass over it (missing, or a
// file this reader does not read), or an error that ends the walk.
using ConfigFileReader =
    std::function<std::expected<std::optional<std::string>, Error>(const std::filesystem::path&)>;

// git's reading of a configuration's files and their includes, in git's
// order (each include's sections in place of the include). Includes nest
// as deep as git lets them: a file read as a configuration is at depth 0,
// a file it includes at 1, and an include at depth 11 that exists fails
// the walk with "exceeded maximum include depth (10) while including
// {path} from {file}", as it fails git; one that is missing is passed over
// there too, as git passes over it. A loop of includes ends the same way.
class ConfigIncludeWalk {
 public:
  // Git's limit on nested includes.
  static constexpr int kMaxDepth = 10;

  // `git_dir`: includeIf "gitdir:" conditions are judged against it (other
  // conditions never hold); none, no includeIf is followed. With
  // `every_include_if`, every includeIf is followed whatever its condition
  // (for a reader that checks every file git might read).
  ConfigIncludeWalk(ConfigFileReader read, std::optional<std::filesystem::path> git_dir, bool every_include_if);

  // Appends the sections of `file` (as read by the reader; nothing when it
  // passes over it) and of its includes.
  std::expected<void, IncludeWalkError> read_file(const std::filesystem::path& file);
  // The same for a file's text already read.
  std::expected<void, IncludeWalkError> read_text(const std::string& text, const std::filesystem::path& file,
                                                  int depth = 0);

  GitConfig& config() { return config_; }

 private:
  std::expected<void, IncludeWalkError> read_at(const std::filesystem::path& file, int depth);
  std::vector<std::filesystem::path> includes_of(const ConfigSection& section, const std::filesystem::path& file) const;

  ConfigFileReader read_;
  std::optional<std::filesystem::path> git_dir_;
  bool every_include_if_;
  GitConfig config_;
  int files_ = 0;
};

// The path a configuration value names: a leading "~" is the home
// directory; otherwise as written.
std::filesystem::path expand_config_path(const std::string& value);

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
