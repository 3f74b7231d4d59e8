// The line-oriented searcher of candidate verification: finds the matching
// lines of one input with the query's line matcher and reports them, with the
// requested context lines, to a `JsonMatchSink`.
//
// Line terminator is the line feed; line numbers are on; binary detection is
// off (NUL bytes are ordinary bytes). Input starting with a UTF-8, UTF-16LE or
// UTF-16BE byte-order mark is transcoded to UTF-8 without the mark first;
// offsets then refer to the transcoded bytes.
//
// A searcher holds only its configuration and scratch buffers: one per worker
// thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "index_query/records.hpp"
#include "regex_engine/regex_matcher.hpp"

namespace varno {

struct SearcherConfig {
  std::uint64_t before_context = 0;
  std::uint64_t after_context = 0;
};

// `raw` when it has no byte-order mark; otherwise its UTF-8 transcoding
// (stored in `storage`), without the mark. Invalid UTF-16 becomes U+FFFD.
std::string_view decode_with_bom(std::string_view raw, std::string& storage);

class LineSearcher {
 public:
  LineSearcher(const LineMatcher& matcher, SearcherConfig config) : matcher_(matcher), config_(config) {}

  // Searches raw input bytes (a blob or a file's contents).
  void search_bytes(std::string_view raw, JsonMatchSink& sink);

  // Searches a file: memory-mapped when possible, else read. Fails with the
  // system error text when the file cannot be read.
  std::expected<void, std::string> search_file(int fd, JsonMatchSink& sink);
  // The same, for a file whose status the caller already holds.
  std::expected<void, std::string> search_file(int fd, const struct stat& status, JsonMatchSink& sink);

 private:
  void search_decoded(std::string_view input, JsonMatchSink& sink);

  const LineMatcher& matcher_;
  SearcherConfig config_;
  std::string transcoded_;
  std::string read_buffer_;
};

}  // namespace varno
