// Review rules files and the links between them.
//
// `parse_rules_file` takes up one rules file: it reads it through the
// context's blob loader (at the context's revision, or from the working tree),
// drops the front matter of an `mdc` file, appends the text to `rules`, and
// then takes up every relative link to an `md` or `mdc` file, depth-first in
// document order. Each path is taken up once per context (`visited`), so
// cycles end; files that cannot be read, or hold only white space, add
// nothing and their links are not followed. Nothing fails outward.
//
// Links are found with a CommonMark parser without extensions: link
// destinations (inline, reference, autolink), never image destinations.
// A destination is followed when it is no absolute URL, does not start with
// "/", ends in a name with the extension "md" or "mdc" (case-sensitive), and
// stays inside the repository once joined onto the linking file's directory
// and cleaned lexically.
//
// Thread safety: one context is used by one task; the front-matter pattern is
// compiled once and shared read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "tolmek_util/cat_file.hpp"

namespace tolmek_util::markdown {

struct RulesContext {
  std::vector<std::string> rules;
  cat_file::BlobLoader& loader;
  std::unordered_set<std::string> visited;
  std::optional<std::string> revision;  // absent: the working tree
};

base::rt::Task<void> parse_rules_file(std::string path, RulesContext& context);

// (front matter, body), each trimmed, when `text` opens with a "---" block.
std::optional<std::pair<std::string, std::string>> split_front_matter(std::string_view text);

// The rules-file path a link leads to, relative to the repository root.
std::optional<std::string> resolve_rule_link(std::string_view base_dir, std::string_view destination);

// Destinations of the links of a CommonMark text, in document order.
std::vector<std::string> link_destinations(std::string_view text);

}  // namespace tolmek_util::markdown
