#include "index_build/path_filter.hpp"

namespace varno {

namespace {

IndexError wrap(const ignore::IgnoreError& error) { return IndexError::other(error.to_string()); }

}  // namespace

std::expected<IndexPathFilters, IndexError> build_index_path_filters(const std::filesystem::path& root,
                                                                     const std::vector<std::string>& patterns) {
  ignore::GitignoreMatcherBuilder negated(root);
  ignore::GitignoreMatcherBuilder plain(root);
  negated.case_insensitive(true);
  plain.case_insensitive(true);

  for (const std::string& pattern : patterns) {
    if (auto added = negated.add_line(std::nullopt, "!" + pattern); !added) return std::unexpected(wrap(added.error()));
    if (auto added = plain.add_line(std::nullopt, pattern); !added) return std::unexpected(wrap(added.error()));

    // "dir/**" matches what lies inside dir; the plain matcher is to skip the
    // directory itself as well.
    constexpr std::string_view kAnyBelow = "/**";
    if (pattern.size() < kAnyBelow.size() || !pattern.ends_with(kAnyBelow)) continue;
    const std::string prefix = pattern.substr(0, pattern.size() - kAnyBelow.size());
    if (prefix.empty() || prefix == "**") continue;
    // The slash of "dir/**" anchored the pattern at the root; keep it so.
    const std::string extra = prefix.find('/') != std::string::npos ? prefix : "/" + prefix;
    if (auto added = plain.add_line(std::nullopt, extra); !added) return std::unexpected(wrap(added.error()));
  }

  auto negated_matcher = negated.build();
  if (!negated_matcher) return std::unexpected(wrap(negated_matcher.error()));
  auto plain_matcher = plain.build();
  if (!plain_matcher) return std::unexpected(wrap(plain_matcher.error()));
  return IndexPathFilters{std::move(*negated_matcher), std::move(*plain_matcher)};
}

}  // namespace varno
