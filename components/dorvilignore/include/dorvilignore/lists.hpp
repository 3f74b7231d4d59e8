// Per-repository allow and block lines read from a JSON allow/blocklist
// document, handed to walks as their RepositoryOverridesBuilder.
//
// Thread safety: a loaded builder is immutable; build() may run on several
// walk threads at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dorvilignore/error.hpp"
#include "dorvilignore/git_config.hpp"
#include "ignore/dir.hpp"

namespace dorvilignore {

class DorvilOverridesBuilder final : public ignore::RepositoryOverridesBuilder {
 public:
  // Key "host:path" (wildcard keys may hold "*") to gitignore lines: allow
  // lines as written, block lines with "!" in front.
  std::unordered_map<std::string, std::vector<std::string>> patterns;
  bool has_allow_patterns = false;

  std::string debug_text() const override;
  // Never fails: any trouble gives the empty matcher.
  ignore::GitignoreMatcher build(const std::filesystem::path& root,
                                 const std::filesystem::path& git_dir) const override;
  // The lines of the entry the first matching remote selects.
  const std::vector<std::string>* find_remote_patterns(const GitConfig& config) const;
};

std::expected<std::shared_ptr<const DorvilOverridesBuilder>, Error> load_lists(const std::string& json_text);

}  // namespace dorvilignore
