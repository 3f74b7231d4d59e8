// The line matcher of a search: the query's options handed to the regex
// engine, its refusal turned into the query layer's error cause.
//
// Thread safety: a pure function.
#pragma once

#include <expected>
#include <string_view>

#include "index_query/query_error.hpp"
#include "index_query/query_options.hpp"
#include "regex_engine/regex_matcher.hpp"

namespace varno {

// Compiles the query for line matching. Reads `literal`, `case_insensitive`,
// `whole_word` and `multiline`. Fails with the parser's message for a bad
// pattern and with a line-terminator error for a query holding a line feed.
std::expected<LineMatcher, ErrorCause> build_search_matcher(std::string_view query, const QueryOptions& options);

}  // namespace varno
