// Locating the user's global git excludes file.
//
// The excludes setting is found by one pattern over the raw bytes of the
// user's git configuration files (home ".gitconfig" first, then
// "git/config" under the configuration directory), else the default
// "git/ignore" there. Missing or unreadable inputs simply mean "none".
// GitignoreMatcherBuilder::build_global_excludes compiles the file.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ignore {

// HOME when set and not empty, else the password database entry of the real
// user id.
std::optional<std::filesystem::path> home_directory();

// XDG_CONFIG_HOME when set and not empty, else ".config" in the home directory.
std::optional<std::filesystem::path> config_directory();

// The excludesfile value of one configuration file's bytes, with a leading
// "~" replaced by the home directory.
std::optional<std::filesystem::path> excludesfile_setting(std::string_view config_bytes);

// The global excludes file to use; it may not exist.
std::optional<std::filesystem::path> global_excludes_path();

}  // namespace ignore
