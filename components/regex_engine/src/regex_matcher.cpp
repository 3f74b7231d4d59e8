#include "regex_engine/regex_matcher.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "regex_matcher_prefilter.hpp"
#include "regex_pikevm.hpp"
#include "regex_unicode_tables.hpp"
#include "regex_engine/regex_syntax.hpp"

namespace varno {

namespace {

using regex::CharRange;
using regex::Look;
using regex::Node;
using regex::NodeKind;

constexpr const char* kLineFeedError =
    "the literal '\"\\n\"' is not allowed in a regex";

constexpr const char* kSizeLimitError = "Compiled regex exceeds size limit of 104857600 bytes.";

bool is_meta(char c) {
  switch (c) {
    case '#': case '$': case '&': case '(': case ')': case '*': case '+': case '-': case '.':
    case '?': case '[': case '\\': case ']': case '^': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

std::string escape_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (is_meta(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<CharRange> without_line_feed_and_surrogates(const std::vector<CharRange>& ranges) {
  std::vector<CharRange> out;
  auto cut = [&](CharRange r, char32_t lo, char32_t hi, std::vector<CharRange>& into) {
    if (r.hi < lo || r.lo > hi) {
      into.push_back(r);
      return;
    }
    if (r.lo < lo) into.push_back({r.lo, lo - 1});
    if (r.hi > hi) into.push_back({hi + 1, r.hi});
  };
  std::vector<CharRange> tmp;
  for (CharRange r : ranges) cut(r, '\n', '\n', tmp);
  for (CharRange r : tmp) cut(r, 0xD800, 0xDFFF, out);
  return out;
}

std::vector<CharRange> named(std::string_view name) {
  using namespace regex_detail;
  for (std::size_t i = 0; i < kSetCount; ++i) {
    if (name == kSets[i].name) {
      std::vector<CharRange> out;
      for (std::uint32_t j = 0; j < kSets[i].count; ++j) {
        out.push_back({kRanges[kSets[i].offset + j].lo, kRanges[kSets[i].offset + j].hi});
      }
      return out;
    }
  }
  return {};
}

void emit_char(std::string& out, char32_t c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
    out.push_back(static_cast<char>(c));
  } else {
    out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(c));
  }
}

void emit_class(std::string& out, const std::vector<CharRange>& ranges) {
  if (ranges.empty()) {
    out += "[^\\x00-\\x{10FFFF}]";
    return;
  }
  out.push_back('[');
  for (const CharRange& r : ranges) {
    emit_char(out, r.lo);
    if (r.hi != r.lo) {
      out.push_back('-');
      emit_char(out, r.hi);
    }
  }
  out.push_back(']');
}

bool has_unicode_boundary(const Node& n) {
  if (n.kind == NodeKind::Look) return n.look == Look::WordBoundary || n.look == Look::NotWordBoundary;
  return std::any_of(n.children.begin(), n.children.end(), has_unicode_boundary);
}

class Translator {
 public:
  std::optional<std::string> error;
  // Drop Unicode word boundaries: the result matches wherever the pattern
  // matches (and maybe more).
  bool relax_unicode_boundaries = false;

  void emit(const Node& n, std::string& out) {
    switch (n.kind) {
      case NodeKind::Empty:
        out += "(?:)";
        return;
      case NodeKind::Literal: {
        if (n.literal.find('\n') != std::string::npos) {
          error = kLineFeedError;
          return;
        }
        out += "(?:";
        for (std::size_t i = 0; i < n.literal.size();) {
          unsigned char b = static_cast<unsigned char>(n.literal[i]);
          std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
          if (len == 1) emit_char(out, b);
          else out.append(n.literal, i, len);  // valid UTF-8 from the parser
          i += len;
        }
        out += ")";
        return;
      }
      case NodeKind::Class: {
        if (n.ranges.size() == 1 && n.ranges[0].lo == '\n' && n.ranges[0].hi == '\n') {
          error = kLineFeedError;
          return;
        }
        emit_class(out, without_line_feed_and_surrogates(n.ranges));
        return;
      }
      case NodeKind::Look:
        switch (n.look) {
          case Look::TextStart:
          case Look::LineStart: out += "(?m:^)"; return;
          case Look::TextEnd:
          case Look::LineEnd: out += "(?m:$)"; return;
          case Look::WordBoundary:
          case Look::NotWordBoundary:
            if (relax_unicode_boundaries) {
              out += "(?:)";
              return;
            }
            out += n.look == Look::WordBoundary ? "\\b" : "\\B";
            return;
          case Look::WordBoundaryAscii: out += "\\b"; return;
          case Look::NotWordBoundaryAscii: out += "\\B"; return;
        }
        return;
      case NodeKind::Repetition: {
        out += "(?:";
        emit(n.children[0], out);
        out += ")";
        if (n.min == 0 && n.max == regex::kUnbounded) out += "*";
        else if (n.min == 1 && n.max == regex::kUnbounded) out += "+";
        else if (n.min == 0 && n.max == 1) out += "?";
        else if (n.max == regex::kUnbounded) out += fmt::format("{{{},}}", n.min);
        else if (n.min == n.max) out += fmt::format("{{{}}}", n.min);
        else out += fmt::format("{{{},{}}}", n.min, n.max);
        if (!n.greedy) out += "?";
        return;
      }
      case NodeKind::Capture:
        emit(n.children[0], out);
        return;
      case NodeKind::Concat:
        out += "(?:";
        for (const Node& c : n.children) emit(c, out);
        out += ")";
        return;
      case NodeKind::Alternation:
        out += "(?:";
        for (std::size_t i = 0; i < n.children.size(); ++i) {
          if (i) out += "|";
          emit(n.children[i], out);
        }
        out += ")";
        return;
    }
  }
};

// The alternatives of a pattern made of literals only, in pattern order;
// empty for any other pattern.
std::vector<std::string> literal_alternatives(const Node& tree) {
  const Node* n = &tree;
  while (n->kind == NodeKind::Capture) n = &n->children[0];
  if (n->kind == NodeKind::Literal) return {n->literal};
  if (n->kind != NodeKind::Alternation) return {};
  std::vector<std::string> out;
  for (const Node& child : n->children) {
    const Node* c = &child;
    while (c->kind == NodeKind::Capture) c = &c->children[0];
    if (c->kind != NodeKind::Literal || c->literal.empty()) return {};
    out.push_back(c->literal);
  }
  return out;
}

}  // namespace

LineMatcher::LineMatcher() = default;
LineMatcher::~LineMatcher() = default;
LineMatcher::LineMatcher(LineMatcher&&) noexcept = default;
LineMatcher& LineMatcher::operator=(LineMatcher&&) noexcept = default;

std::expected<LineMatcher, MatcherError> compile_line_matcher(std::string_view query, const MatcherOptions& options) {
  if (query.find('\n') != std::string_view::npos) return std::unexpected(MatcherError{kLineFeedError});

  Node tree;
  bool plain = !options.case_insensitive &&
               (options.literal || std::none_of(query.begin(), query.end(), is_meta));
  if (plain && !query.empty()) {
    // Nothing to parse: the query is its own literal.
    tree.kind = NodeKind::Literal;
    tree.literal = std::string(query);
  } else {
    std::string pattern = options.literal ? escape_literal(query) : std::string(query);
    auto parsed = regex::parse(pattern, {.case_insensitive = options.case_insensitive, .multi_line = options.multiline});
    if (!parsed) {
      return std::unexpected(MatcherError{parsed.error().text});
    }
    tree = std::move(*parsed);
  }

  Translator translator;
  std::string body;
  translator.emit(tree, body);
  if (translator.error) return std::unexpected(MatcherError{*translator.error});

  std::string non_word;
  if (options.whole_word) {
    std::vector<CharRange> word = named("perl=word");
    emit_class(non_word, without_line_feed_and_surrogates(regex::negate_ranges(word)));
  }
  auto wrap = [&](const std::string& inner) {
    if (!options.whole_word) return inner;
    return "(?:(?m:^)|" + non_word + ")(" + inner + ")(?:(?m:$)|" + non_word + ")";
  };

  RE2::Options re_options;
  re_options.set_encoding(RE2::Options::EncodingUTF8);
  re_options.set_log_errors(false);
  re_options.set_max_mem(std::int64_t{256} << 20);
  auto compile = [&](const std::string& pattern) -> std::expected<std::unique_ptr<RE2>, MatcherError> {
    auto re = std::make_unique<RE2>(pattern, re_options);
    if (!re->ok()) return std::unexpected(MatcherError{re->error()});
    return re;
  };

  LineMatcher matcher;
  if (auto prefilter = regex_detail::LiteralPrefilter::from_tree(tree)) {
    matcher.prefilter_ = std::make_unique<regex_detail::LiteralPrefilter>(std::move(*prefilter));
  }
  matcher.word_group_ = options.whole_word;
  matcher.pattern_ = wrap(body);
  auto exact = compile(matcher.pattern_);
  if (!exact) {
    // RE2 caps counted repetition at 1000 and its program size; the dialect
    // allows more, so such patterns run on our own matcher, line by line.
    auto vm = std::make_unique<regex_detail::PikeVm>(tree, options.whole_word);
    if (vm->too_large()) return std::unexpected(MatcherError{kSizeLimitError});
    matcher.vm_ = std::move(vm);
    return matcher;
  }
  matcher.regex_ = std::move(*exact);
  if (matcher.prefilter_ && !options.whole_word) matcher.literal_alternatives_ = literal_alternatives(tree);

  if (has_unicode_boundary(tree)) {
    // RE2's word boundaries are ASCII-only. They agree with the dialect's on
    // ASCII lines; other lines are decided by our own matcher, on the lines
    // a relaxed pattern (boundaries dropped) points at.
    Translator relaxed;
    relaxed.relax_unicode_boundaries = true;
    std::string relaxed_body;
    relaxed.emit(tree, relaxed_body);
    auto re = compile(wrap(relaxed_body));
    if (!re) return std::unexpected(std::move(re.error()));
    matcher.relaxed_ = std::move(*re);
    matcher.vm_ = std::make_unique<regex_detail::PikeVm>(tree, options.whole_word);
  }
  return matcher;
}

std::optional<MatchSpan> LineMatcher::find_with(const re2::RE2& re, std::string_view haystack,
                                               std::size_t from) const {
  if (from > haystack.size()) return std::nullopt;
  re2::StringPiece groups[2];
  int n = word_group_ ? 2 : 1;
  if (!re.Match(re2::StringPiece(haystack.data(), haystack.size()), from, haystack.size(), RE2::UNANCHORED, groups,
                n)) {
    return std::nullopt;
  }
  const re2::StringPiece& m = groups[n - 1];
  std::size_t start = static_cast<std::size_t>(m.data() - haystack.data());
  return MatchSpan{start, start + m.size()};
}

std::optional<MatchSpan> LineMatcher::find(std::string_view haystack, std::size_t from) const {
  if (!prefilter_) return find_exact(haystack, from);
  // A match lies within one line and holds a literal occurrence at or after
  // its start, so the first match is on the line of the first occurrence at
  // or after `from`, or on a later line. That line alone is searched.
  while (from <= haystack.size()) {
    const std::size_t hit = prefilter_->next(haystack, from);
    if (hit == std::string_view::npos) return std::nullopt;
    if (!literal_alternatives_.empty()) {
      // Leftmost-first: no match starts before the first occurrence, and
      // there the first alternative in pattern order that fits wins.
      std::string_view rest = haystack.substr(hit);
      for (const std::string& literal : literal_alternatives_) {
        if (rest.starts_with(literal)) return MatchSpan{hit, hit + literal.size()};
      }
    }
    std::size_t ls = hit == 0 ? std::string_view::npos : haystack.rfind('\n', hit - 1);
    ls = ls == std::string_view::npos ? 0 : ls + 1;
    std::size_t le = haystack.find('\n', hit);
    if (le == std::string_view::npos) le = haystack.size();
    // Cut at the line's terminator: anchors and boundaries see the end of
    // text there as they would see the line feed.
    if (std::optional<MatchSpan> m = find_exact(haystack.substr(0, le), std::max(from, ls))) return m;
    if (le >= haystack.size()) return std::nullopt;
    from = le + 1;
  }
  return std::nullopt;
}

std::optional<MatchSpan> LineMatcher::find_exact(std::string_view haystack, std::size_t from) const {
  if (!vm_) return find_with(*regex_, haystack, from);
  if (!regex_) {
    // Our own matcher only: every line from the one holding `from`.
    std::size_t ls = from == 0 ? 0 : haystack.rfind('\n', from - 1);
    ls = ls == std::string_view::npos || from == 0 ? 0 : ls + 1;
    while (ls <= haystack.size()) {
      std::size_t le = haystack.find('\n', ls);
      if (le == std::string_view::npos) le = haystack.size();
      std::optional<MatchSpan> m = vm_->find(haystack.substr(ls, le - ls), std::max(from, ls) - ls);
      if (m) return MatchSpan{m->start + ls, m->end + ls};
      if (le >= haystack.size()) return std::nullopt;
      ls = le + 1;
    }
    return std::nullopt;
  }
  while (from <= haystack.size()) {
    std::optional<MatchSpan> candidate = find_with(*relaxed_, haystack, from);
    if (!candidate) return std::nullopt;
    std::size_t s = candidate->start;
    std::size_t ls = haystack.rfind('\n', s == 0 ? 0 : s - 1);
    ls = (ls == std::string_view::npos || (s == 0)) ? 0 : ls + 1;
    if (s > 0 && haystack[s - 1] == '\n') ls = s;
    std::size_t le = haystack.find('\n', s);
    if (le == std::string_view::npos) le = haystack.size();
    std::string_view line = haystack.substr(ls, le - ls);
    std::size_t start = std::max(from, ls) - ls;
    bool ascii = std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::optional<MatchSpan> m = ascii ? find_with(*regex_, line, start) : vm_->find(line, start);
    if (m) return MatchSpan{m->start + ls, m->end + ls};
    if (le >= haystack.size()) return std::nullopt;
    from = le + 1;
  }
  return std::nullopt;
}

}  // namespace varno
