#include "index_query/search_matcher.hpp"

namespace varno {

std::expected<LineMatcher, ErrorCause> build_search_matcher(std::string_view query, const QueryOptions& options) {
  auto matcher = compile_line_matcher(query, {.literal = options.literal,
                                              .case_insensitive = options.case_insensitive,
                                              .whole_word = options.whole_word,
                                              .multiline = options.multiline});
  if (!matcher) return std::unexpected(ErrorCause::from_message(std::move(matcher.error().message)));
  return std::move(*matcher);
}

}  // namespace varno
