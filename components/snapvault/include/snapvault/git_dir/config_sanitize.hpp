// The sanitized form of a workspace's ".git/config" and ".git/config.worktree"
// as snapshots carry them.
//
// `sanitize_config` parses the bytes as git config text (includes are not
// followed) and writes back only the allowlisted sections and keys, in source
// order and spelling, behind a fixed three-line comment header; remote URLs
// lose their user information, query and fragment. It never fails: input it
// cannot parse gives the header alone.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace snapvault::git_dir::config_sanitize {

inline constexpr std::string_view SANITIZED_CONFIG_HEADER =
    "# This file was sanitized by Dorvil's codebase snapshot pipeline.\n"
    "# The user's on-disk .git/config was filtered through a strict default-deny\n"
    "# allowlist of sections and keys, with userinfo redacted from remote URLs.\n";

struct ConfigAllowRule {
  std::string_view section;  // lower case
  std::string_view key;      // lower case; "*" for every key
  bool subsection;           // whether the section must carry a subsection name
  bool redact_userinfo;      // the value is a URL
};

std::string sanitize_config(std::string_view input);

// Scheme and "://", then the host part of the authority and the path; user
// information, query and fragment removed. Values without "://" unchanged.
std::string redact_url_userinfo(std::string_view value);

}  // namespace snapvault::git_dir::config_sanitize
