// A necessary condition for a match, checked with fast byte scans before the
// regex engine runs: the literals of which every match holds at least one.
//
// Only built when the pattern guarantees it (every alternative carries a
// literal of two or more bytes); a pattern that may match without one gets
// no prefilter and is always searched in full.
//
// Thread safety: immutable after construction; `next` may be called from any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "regex_engine/regex_syntax.hpp"

namespace varno::regex_detail {

class LiteralScanner {
 public:
  explicit LiteralScanner(std::string needle);
  // Start of the first occurrence in text[from, to), or `to` when none.
  std::size_t find(std::string_view text, std::size_t from, std::size_t to) const;
  const std::string& needle() const { return needle_; }

 private:
  std::string needle_;
  std::size_t first_ = 0;   // offsets of the two rarest bytes of the needle
  std::size_t second_ = 0;
};

class LiteralPrefilter {
 public:
  // The literal set of `tree`, or nothing when a match need not hold one.
  static std::optional<LiteralPrefilter> from_tree(const regex::Node& tree);

  // Start of the first literal occurrence in text[from, end), or npos.
  std::size_t next(std::string_view text, std::size_t from) const;

  std::size_t size() const { return scanners_.size(); }

 private:
  std::vector<LiteralScanner> scanners_;
};

}  // namespace varno::regex_detail
