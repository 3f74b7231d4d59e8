#include "base/log_filter.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace base::log {
namespace {

std::optional<std::uint8_t> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

bool valid_name(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
  });
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::expected<Directive, std::string> parse_directive(std::string_view text) {
  Directive d;
  if (text.empty()) return std::unexpected(std::string("empty directive"));
  // A bare level applies to everything.
  if (auto level = parse_level(text)) {
    d.level = *level;
    return d;
  }
  std::string_view head = text;
  std::string_view level_text;
  std::size_t bracket_close = text.rfind(']');
  std::size_t eq = text.rfind('=');
  if (eq != std::string_view::npos && (bracket_close == std::string_view::npos || eq > bracket_close)) {
    head = text.substr(0, eq);
    level_text = text.substr(eq + 1);
    auto level = parse_level(level_text);
    if (!level) return std::unexpected(fmt::format("invalid level `{}`", level_text));
    d.level = *level;
  } else {
    d.level = static_cast<std::uint8_t>(Level::Trace);
  }
  std::size_t open = head.find('[');
  std::string_view target = head.substr(0, open);
  if (!valid_target(target)) return std::unexpected(fmt::format("invalid target `{}`", target));
  d.target = std::string(target);
  if (open != std::string_view::npos) {
    if (head.back() != ']') return std::unexpected(std::string("unclosed span condition"));
    std::string_view inner = head.substr(open + 1, head.size() - open - 2);
    std::string_view span_name = inner;
    std::size_t brace = inner.find('{');
    if (brace != std::string_view::npos) {
      if (inner.back() != '}') return std::unexpected(std::string("unclosed field condition"));
      span_name = inner.substr(0, brace);
      std::string_view field = inner.substr(brace + 1, inner.size() - brace - 2);
      std::size_t feq = field.find('=');
      std::string_view fname = field.substr(0, feq);
      if (!valid_name(fname)) return std::unexpected(fmt::format("invalid field name `{}`", fname));
      d.field_name = std::string(fname);
      if (feq != std::string_view::npos) d.field_value = std::string(field.substr(feq + 1));
    }
    if (!span_name.empty()) {
      if (!valid_name(span_name)) return std::unexpected(fmt::format("invalid span name `{}`", span_name));
      d.span = std::string(span_name);
    }
    if (!d.span && !d.field_name) return std::unexpected(std::string("empty span condition"));
  } else if (target.empty()) {
    return std::unexpected(std::string("missing target"));
  }
  return d;
}

Filter::Filter(std::vector<Directive> directives) {
  for (auto& d : directives) {
    max_level_ = std::max(max_level_, d.level);
    if (d.span || d.field_name) dynamic_.push_back(std::move(d));
    else static_.push_back(std::move(d));
  }
  std::stable_sort(static_.begin(), static_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() < b.target.size(); });
}

Filter Filter::parse(std::string_view text, std::string_view fallback,
                     const std::function<void(std::string_view)>& report) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      if (d) directives.push_back(std::move(*d));
      else if (report) report(fmt::format("ignoring `{}`: {}", piece, d.error()));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (directives.empty()) {
    if (auto d = parse_directive(fallback)) directives.push_back(std::move(*d));
  }
  return Filter(std::move(directives));
}

std::optional<std::uint8_t> Filter::static_level(std::string_view target) const {
  // Longest matching target wins; among equal lengths the later directive.
  for (auto it = static_.rbegin(); it != static_.rend(); ++it) {
    if (starts_with(target, it->target)) return it->level;
  }
  return std::nullopt;
}

bool Filter::enabled(Level level, std::string_view target, SpanStack spans, const Dispatcher* owner) const {
  auto lv = static_cast<std::uint8_t>(level);
  if (lv > max_level_) return false;
  if (!dynamic_.empty()) {
    std::optional<std::uint8_t> best;
    for (auto it = spans.rbegin(); it != spans.rend() && !best; ++it) {
      const SpanData* s = *it;
      if (s->owner != owner) continue;
      for (const Directive& d : dynamic_) {
        if (!starts_with(s->target, d.target)) continue;
        if (d.span && *d.span != s->name) continue;
        if (d.field_name) {
          auto f = std::find_if(s->fields.begin(), s->fields.end(),
                                [&](const OwnedField& of) { return of.name == *d.field_name; });
          if (f == s->fields.end()) continue;
          if (d.field_value && f->value != *d.field_value) continue;
        }
        best = std::max(best.value_or(0), d.level);
      }
    }
    if (best) return lv <= *best;
  }
  auto sl = static_level(target);
  return sl && lv <= *sl;
}

bool Filter::span_wanted(Level level, std::string_view target, std::string_view name) const {
  auto sl = static_level(target);
  if (sl && static_cast<std::uint8_t>(level) <= *sl) return true;
  return std::any_of(dynamic_.begin(), dynamic_.end(), [&](const Directive& d) {
    return starts_with(target, d.target) && (!d.span || *d.span == name);
  });
}

}  // namespace base::log
