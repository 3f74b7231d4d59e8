// Directive filter: which events and spans a dispatcher admits.
//
// A filter is a list of directives, each "target[span{field=value}]=level" with
// every part optional except that something must be given: a bare level
// ("info") applies to every target, a bare target ("varno::query") admits every
// level of that target. An event is decided by the most specific directive
// whose target is a prefix of the event's target; a directive with a span
// condition applies instead, while the event is inside a matching span.
// Levels: off, error, warn, info, debug, trace (any case).
//
// Thread safety: immutable after construction; safe to share.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_dispatch.hpp"

namespace base::log {

struct Directive {
  std::string target;                      // empty: every target
  std::optional<std::string> span;         // span name condition
  std::optional<std::string> field_name;   // field condition on that span
  std::optional<std::string> field_value;  // ... with this rendered value
  std::uint8_t level = 0;                  // 0 = off, else a Level value
};

// Parses one directive; the error is a one-line description of the problem.
std::expected<Directive, std::string> parse_directive(std::string_view text);

class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  // Splits `text` at every ",", skips empty pieces and parses the rest. A piece
  // that does not parse is passed to `report` (one line naming the piece and
  // the error) and skipped. When nothing survives, `fallback` is parsed and
  // used instead.
  static Filter parse(std::string_view text, std::string_view fallback,
                      const std::function<void(std::string_view)>& report);

  std::uint8_t max_level() const { return max_level_; }
  bool enabled(Level level, std::string_view target, SpanStack spans,
               const Dispatcher* owner) const;
  bool span_wanted(Level level, std::string_view target, std::string_view name) const;
  const std::vector<Directive>& directives() const { return static_; }

 private:
  std::optional<std::uint8_t> static_level(std::string_view target) const;

  std::vector<Directive> static_;   // ordered by target length, shortest first
  std::vector<Directive> dynamic_;  // with span conditions
  std::uint8_t max_level_ = 0;
};

}  // namespace base::log
