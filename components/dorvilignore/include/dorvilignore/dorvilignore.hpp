// The product's ignore layers on top of the gitignore machinery: the
// built-in default ignore list, ".dorvilindexingignore" and ".dorvilignore"
// in every directory, an optional legacy ignore file and optional
// per-repository allow/blocklists.
//
// walk_repository only configures a walk; callers build the walker.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dorvilignore/error.hpp"
#include "dorvilignore/lists.hpp"
#include "ignore/gitignore.hpp"
#include "ignore/walk.hpp"

namespace dorvilignore {

extern const std::string_view DEFAULT_IGNORE_LIST;

inline constexpr std::uint64_t kMaxFileSize = 2097152;

// Compiled anew on every call, rooted at `root`.
std::expected<ignore::GitignoreMatcher, ignore::IgnoreError> default_ignore_matcher(const std::filesystem::path& root);

std::expected<ignore::WalkConfig, Error> walk_repository(const std::string& root,
                                                         const std::optional<std::string>& ignore_legacy,
                                                         const std::optional<std::string>& json_blocklist);

// Reads a whole UTF-8 text file.
std::optional<Error> read_text_file(const std::filesystem::path& path, std::string& out);

}  // namespace dorvilignore
