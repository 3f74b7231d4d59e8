// Rules lookup: which rules files apply to a set of files.
//
// The rules of a file are those of ".dorvil/TOLMEK.md" at the repository
// root and in each directory on the file's path. The candidate walk hands the
// root candidate and then, per file path in order, the candidates of its
// ancestor directories from the top down to `markdown::parse_rules_file`,
// which takes each path up once. Absolute paths add no candidate.
//
// Thread safety: one lookup is one task with its own loader and git process.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "tolmek_util/error.hpp"
#include "tolmek_util/markdown.hpp"

namespace tolmek_util {

inline constexpr std::string_view kRulesFileName = ".dorvil/TOLMEK.md";

// The candidates for `paths`, in the order they are tried (repeats kept).
std::vector<std::string> rules_candidates(std::span<const std::string> paths);

// Takes up every candidate with the context's loader and revision.
base::rt::Task<void> collect_rules(std::span<const std::string> paths, markdown::RulesContext& context);

// `getTolmekRules`: the rule texts for `paths` (relative to `repository`),
// from the working tree or at `head_revision`.
base::rt::Task<std::expected<std::vector<std::string>, Error>> get_tolmek_rules(
    std::filesystem::path repository, std::vector<std::string> paths, std::optional<std::string> head_revision);

}  // namespace tolmek_util
