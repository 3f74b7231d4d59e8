// The index path filter pair: the manager's path patterns (gitignore syntax)
// compiled twice under one root, once with every pattern as a whitelist line
// (the negated matcher) and once as ignore lines (the plain matcher, in which
// "dir/**" also matches the directory "dir" itself). Both ignore letter case.
//
// Thread safety: building is pure; the matchers may be queried from any
// number of threads at once.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "ignore/gitignore.hpp"
#include "ngram_index/index_error.hpp"

namespace varno {

struct IndexPathFilters {
  ignore::GitignoreMatcher negated;
  ignore::GitignoreMatcher plain;
};

// The pair for `patterns` in order; a malformed pattern, anywhere, fails the
// whole call with its glob error (Kind::Other, the ignore error's text).
std::expected<IndexPathFilters, IndexError> build_index_path_filters(const std::filesystem::path& root,
                                                                     const std::vector<std::string>& patterns);

}  // namespace varno
