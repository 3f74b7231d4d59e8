#include "regex_engine/regex_syntax.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "regex_unicode_tables.hpp"
#include "regex_engine/regex_utf8.hpp"
#include "regex_engine/casefold.hpp"

namespace varno::regex {

namespace {

constexpr std::uint32_t kNestLimit = 250;
constexpr const char* kIncompleteEscape = "incomplete escape sequence, reached end of pattern prematurely";
// Reading past the limit to find an error's span stops here, so that no
// pattern can recurse without bound.
constexpr std::uint32_t kHardNestLimit = 2 * kNestLimit;
constexpr char32_t kMaxChar = 0x10FFFF;
// Placeholder item left in a concatenation by a flag-only group.
constexpr const char* kFlagsMarker = "\x01flags";

struct Flags {
  bool case_insensitive = false;
  bool multi_line = false;
  bool dot_matches_new_line = false;
  bool swap_greed = false;
  bool unicode = true;
  bool ignore_whitespace = false;
};

struct Failure {
  std::size_t start;
  std::size_t end;
  const char* message;
  // A second place the message refers to (the first use of a duplicate).
  std::size_t aux_start = 0;
  std::size_t aux_end = 0;
};

// A parsed escape or class item: a single character, a set, or an assertion.
struct Escape {
  enum Kind { Char, Set, Assertion } kind = Char;
  char32_t ch = 0;
  std::vector<CharRange> set;
  Look look = Look::TextStart;
};

std::vector<CharRange> named_set(std::string_view name) {
  using namespace regex_detail;
  const NamedSet* end = kSets + kSetCount;
  const NamedSet* it = std::lower_bound(kSets, end, name, [](const NamedSet& s, std::string_view n) {
    return std::string_view(s.name) < n;
  });
  std::vector<CharRange> out;
  if (it == end || std::string_view(it->name) != name) return out;
  for (std::uint32_t i = 0; i < it->count; ++i) {
    out.push_back({kRanges[it->offset + i].lo, kRanges[it->offset + i].hi});
  }
  return out;
}

std::string loose_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '_' || c == '-' || c == '\t') continue;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (out.size() > 2 && out.starts_with("is")) out.erase(0, 2);
  return out;
}

std::optional<std::vector<CharRange>> alias_set(std::string_view loose) {
  using namespace regex_detail;
  const SetAlias* end = kAliases + kAliasCount;
  const SetAlias* it = std::lower_bound(kAliases, end, loose, [](const SetAlias& a, std::string_view n) {
    return std::string_view(a.alias) < n;
  });
  if (it == end || std::string_view(it->alias) != loose) return std::nullopt;
  return named_set(kSets[it->set].name);
}

// Resolves the body of \p{...}: "Greek", "L", "gc=Lu", "sc:Latn", "Script_Extensions=Greek".
std::optional<std::vector<CharRange>> unicode_property(std::string_view body) {
  std::size_t sep = body.find_first_of("=:");
  if (sep == std::string_view::npos) {
    if (loose_name(body) == "cn" || loose_name(body) == "unassigned") return named_set("gc=Cn");
    return alias_set(loose_name(body));
  }
  bool negated = sep > 0 && body[sep - 1] == '!';
  std::string key = loose_name(body.substr(0, negated ? sep - 1 : sep));
  std::string value = loose_name(body.substr(sep + 1));
  std::optional<std::vector<CharRange>> set = alias_set(value);
  if (!set) return std::nullopt;
  // The alias table maps scripts to their extensions; an explicit "sc" asks
  // for the plain script property.
  if (key == "sc" || key == "script") {
    using namespace regex_detail;
    const SetAlias* end = kAliases + kAliasCount;
    const SetAlias* it = std::lower_bound(kAliases, end, value, [](const SetAlias& a, std::string_view n) {
      return std::string_view(a.alias) < n;
    });
    std::string_view name = kSets[it->set].name;
    if (!name.starts_with("scx=")) return std::nullopt;
    set = named_set(std::string("sc=") + std::string(name.substr(4)));
  } else if (key == "scx" || key == "scriptextensions") {
    // Already the extensions.
  } else if (key != "gc" && key != "generalcategory") {
    return std::nullopt;
  }
  if (negated) return negate_ranges(*set);
  return set;
}

std::vector<CharRange> posix_class(std::string_view name) {
  auto r = [](std::initializer_list<CharRange> l) { return std::vector<CharRange>(l); };
  if (name == "alnum") return r({{'0', '9'}, {'A', 'Z'}, {'a', 'z'}});
  if (name == "alpha") return r({{'A', 'Z'}, {'a', 'z'}});
  if (name == "ascii") return r({{0, 0x7F}});
  if (name == "blank") return r({{'\t', '\t'}, {' ', ' '}});
  if (name == "cntrl") return r({{0, 0x1F}, {0x7F, 0x7F}});
  if (name == "digit") return r({{'0', '9'}});
  if (name == "graph") return r({{'!', '~'}});
  if (name == "lower") return r({{'a', 'z'}});
  if (name == "print") return r({{' ', '~'}});
  if (name == "punct") return r({{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}});
  if (name == "space") return r({{'\t', '\r'}, {' ', ' '}});
  if (name == "upper") return r({{'A', 'Z'}});
  if (name == "word") return r({{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}});
  if (name == "xdigit") return r({{'0', '9'}, {'A', 'F'}, {'a', 'f'}});
  return {};
}

bool is_posix_name(std::string_view name) { return !posix_class(name).empty(); }

std::vector<CharRange> intersect(const std::vector<CharRange>& a, const std::vector<CharRange>& b) {
  std::vector<CharRange> out;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t lo = std::max(a[i].lo, b[j].lo);
    char32_t hi = std::min(a[i].hi, b[j].hi);
    if (lo <= hi) out.push_back({lo, hi});
    if (a[i].hi < b[j].hi) ++i;
    else ++j;
  }
  return out;
}

std::vector<CharRange> unite(std::vector<CharRange> a, const std::vector<CharRange>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return normalize_ranges(std::move(a));
}

std::vector<CharRange> subtract(const std::vector<CharRange>& a, const std::vector<CharRange>& b) {
  return intersect(a, negate_ranges(b));
}

// Adds the case variants of every member. Without Unicode only ASCII letters
// fold, and only to each other.
std::vector<CharRange> case_fold(std::vector<CharRange> ranges, bool unicode) {
  std::vector<char32_t> extra;
  for (const CharRange& r : ranges) {
    if (unicode) {
      append_case_variants_in_range(r.lo, r.hi, extra);
      continue;
    }
    for (char32_t c = std::max<char32_t>(r.lo, 'A'); c <= std::min<char32_t>(r.hi, 'z'); ++c) {
      if (c >= 'A' && c <= 'Z') extra.push_back(c - 'A' + 'a');
      if (c >= 'a' && c <= 'z') extra.push_back(c - 'a' + 'A');
    }
  }
  for (char32_t c : extra) ranges.push_back({c, c});
  return normalize_ranges(std::move(ranges));
}

class Parser {
 public:
  Parser(std::string_view pattern, ParseFlags initial) : pattern_(pattern), initial_(initial) {}

  std::expected<Node, SyntaxError> run() {
    Flags flags;
    flags.case_insensitive = initial_.case_insensitive;
    flags.multi_line = initial_.multi_line;
    std::optional<Node> root = parse_alternation(flags, 0);
    if (!root) return std::unexpected(format(*failure_));
    if (pos_ < pattern_.size()) {
      // Only a ')' without an opening '(' stops the top level early.
      return std::unexpected(format({pos_, pos_ + 1, "unopened group"}));
    }
    if (deferred_) return std::unexpected(format(*deferred_));
    return std::move(*root);
  }

 private:
  std::string_view pattern_;
  ParseFlags initial_;
  std::size_t pos_ = 0;
  std::uint32_t deepest_ = 0;  // deepest nesting level reached by the current item
  bool nest_overflow_ = false;  // reading to the end of a group or class nested too deep
  std::optional<Failure> failure_;
  std::optional<Failure> deferred_;  // an error reported only if the syntax is otherwise sound
  std::vector<std::pair<std::string, std::size_t>> group_names_;

  bool at_end() const { return pos_ >= pattern_.size(); }

  char32_t peek() const {
    std::size_t p = pos_;
    return decode_utf8(pattern_, p);
  }

  char32_t next() { return decode_utf8(pattern_, pos_); }

  std::nullopt_t fail(std::size_t start, std::size_t end, const char* message) {
    failure_ = Failure{start, end, message};
    return std::nullopt;
  }

  SyntaxError format(const Failure& f) const {
    auto columns = [&](std::size_t bytes) {
      std::size_t n = 0;
      for (std::size_t i = 0; i < bytes && i < pattern_.size(); ++i) {
        if ((static_cast<unsigned char>(pattern_[i]) & 0xC0) != 0x80) ++n;
      }
      return n;
    };
    std::string marks;
    auto mark = [&](std::size_t start, std::size_t end) {
      std::size_t col = columns(start);
      std::size_t width = std::max<std::size_t>(1, columns(end) - col);
      if (marks.size() < col + width) marks.resize(col + width, ' ');
      for (std::size_t i = col; i < col + width; ++i) marks[i] = '^';
    };
    mark(f.start, f.end);
    if (f.aux_end > f.aux_start) mark(f.aux_start, f.aux_end);
    std::string text = "regex parse error:\n    ";
    text += pattern_;
    text += "\n    ";
    text += marks;
    text += "\nerror: ";
    text += f.message;
    return SyntaxError{std::move(text), f.message};
  }

  void skip_whitespace(const Flags& flags) {
    if (!flags.ignore_whitespace) return;
    while (!at_end()) {
      char c = pattern_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '#') {
        while (!at_end() && pattern_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  std::optional<Node> parse_alternation(Flags& flags, std::uint32_t depth) {
    std::vector<Node> branches;
    while (true) {
      std::optional<Node> branch = parse_concat(flags, depth);
      if (!branch) return std::nullopt;
      branches.push_back(std::move(*branch));
      if (!at_end() && pattern_[pos_] == '|') {
        ++pos_;
        continue;
      }
      break;
    }
    if (branches.size() == 1) return std::move(branches[0]);
    Node n;
    n.kind = NodeKind::Alternation;
    n.children = std::move(branches);
    return n;
  }

  std::optional<Node> parse_concat(Flags& flags, std::uint32_t depth) {
    std::vector<Node> items;
    // Nesting of the last item: where it starts and ends, how deep its own
    // groups and classes go, and where each repetition applied to it ends.
    std::size_t item_start = 0, item_end = 0;
    std::uint32_t item_height = 0;
    std::vector<std::size_t> rep_ends;
    while (true) {
      skip_whitespace(flags);
      if (at_end()) break;
      char c = pattern_[pos_];
      if (c == '|' || c == ')') break;
      std::size_t start = pos_;
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        if (items.empty() || items.back().literal == kFlagsMarker) {
          return fail(start, start + 1, "repetition operator missing expression");
        }
        if (!apply_repetition(flags, items.back())) return std::nullopt;
        rep_ends.push_back(pos_);
        std::uint32_t levels = depth + static_cast<std::uint32_t>(rep_ends.size()) + item_height;
        deepest_ = std::max(deepest_, levels);
        if (levels > kNestLimit && !nest_overflow_) {
          // Every further operator deepens the stack too; the error names the
          // node that sits at the first level past the limit.
          while (!at_end() && std::string_view("*+?{").find(pattern_[pos_]) != std::string_view::npos) {
            Node scratch;  // read the operator only: the tree is not kept
            if (!apply_repetition(flags, scratch)) return std::nullopt;
            rep_ends.push_back(pos_);
          }
          std::int64_t k = static_cast<std::int64_t>(rep_ends.size());
          std::int64_t i = static_cast<std::int64_t>(depth) + k - kNestLimit;
          if (i <= 0) {
            // The offending node is inside the item: parse the item again at
            // the depth the repetitions push it to, and let its own check fire.
            std::size_t resume = pos_;
            pos_ = item_start;
            Flags item_flags = flags;
            if (!parse_atom(item_flags, depth + static_cast<std::uint32_t>(k))) return std::nullopt;
            pos_ = resume;
          }
          std::size_t end = i >= 1 ? rep_ends[static_cast<std::size_t>(i - 1)] : item_end;
          return fail(item_start, end, "exceed the maximum number of nested parentheses/brackets (250)");
        }
        continue;
      }
      std::uint32_t saved = deepest_;
      deepest_ = depth;
      std::optional<Node> atom = parse_atom(flags, depth);
      if (!atom) return std::nullopt;
      item_height = deepest_ - depth;
      deepest_ = std::max(saved, deepest_);
      item_start = start;
      item_end = pos_;
      rep_ends.clear();
      items.push_back(std::move(*atom));
    }
    // Flag-only groups leave no trace in the tree.
    std::vector<Node> merged;
    for (Node& item : items) {
      if (item.kind == NodeKind::Empty && item.literal == kFlagsMarker) continue;
      if (item.kind == NodeKind::Literal && !merged.empty() && merged.back().kind == NodeKind::Literal) {
        merged.back().literal += item.literal;
        continue;
      }
      merged.push_back(std::move(item));
    }
    if (merged.empty()) return Node{};
    if (merged.size() == 1) return std::move(merged[0]);
    Node n;
    n.kind = NodeKind::Concat;
    n.children = std::move(merged);
    return n;
  }

  // Counted repetitions allow spaces around their numbers in any mode.
  void skip_spaces() {
    while (!at_end() && (pattern_[pos_] == ' ' || pattern_[pos_] == '\t' || pattern_[pos_] == '\n' ||
                         pattern_[pos_] == '\r' || pattern_[pos_] == '\f' || pattern_[pos_] == '\v')) {
      ++pos_;
    }
  }

  std::optional<std::uint32_t> parse_decimal(const Flags& flags) {
    skip_whitespace(flags);
    skip_spaces();
    std::size_t start = pos_;
    std::uint64_t value = 0;
    while (!at_end() && pattern_[pos_] >= '0' && pattern_[pos_] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(pattern_[pos_] - '0');
      if (value > 0xFFFFFFFEull) {
        fail(start, pos_ + 1, "decimal literal invalid");
        return std::nullopt;
      }
      ++pos_;
    }
    if (pos_ == start) {
      fail(start, at_end() ? start : start + 1, "repetition quantifier expects a valid decimal");
      return std::nullopt;
    }
    skip_whitespace(flags);
    skip_spaces();
    return static_cast<std::uint32_t>(value);
  }

  bool apply_repetition(const Flags& flags, Node& target) {
    std::size_t start = pos_;
    char op = pattern_[pos_++];
    std::uint32_t min = 0, max = kUnbounded;
    if (op == '+') min = 1;
    else if (op == '?') max = 1;
    else if (op == '{') {
      if (at_end()) { fail(start, std::max(pos_, start + 1), "unclosed counted repetition"); return false; }
      std::optional<std::uint32_t> lo = parse_decimal(flags);
      if (!lo) return false;
      min = *lo;
      max = *lo;
      if (!at_end() && pattern_[pos_] == ',') {
        ++pos_;
        skip_whitespace(flags);
        skip_spaces();
        if (!at_end() && pattern_[pos_] == '}') {
          max = kUnbounded;
        } else {
          if (at_end()) { fail(start, std::max(pos_, start + 1), "unclosed counted repetition"); return false; }
          std::optional<std::uint32_t> hi = parse_decimal(flags);
          if (!hi) return false;
          max = *hi;
        }
      }
      if (at_end() || pattern_[pos_] != '}') {
        fail(start, std::max(pos_, start + 1), "unclosed counted repetition");
        return false;
      }
      ++pos_;
      if (min > max) {
        { fail(start, pos_, "invalid repetition count range, the start must be <= the end"); return false; }
      }
    }
    bool greedy = true;
    if (!at_end() && pattern_[pos_] == '?') {
      greedy = false;
      ++pos_;
    }
    if (flags.swap_greed) greedy = !greedy;
    Node rep;
    rep.kind = NodeKind::Repetition;
    rep.min = min;
    rep.max = max;
    rep.greedy = greedy;
    rep.children.push_back(std::move(target));
    target = std::move(rep);
    return true;
  }

  Node literal_node(const Flags& flags, char32_t c) {
    Node n;
    if (flags.case_insensitive && !flags.unicode) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return class_node(flags, {{c, c}});
    } else if (flags.case_insensitive) {
      std::span<const char32_t> orbit = simple_case_orbit(c);
      if (!orbit.empty()) {
        n.kind = NodeKind::Class;
        for (char32_t v : orbit) n.ranges.push_back({v, v});
        n.ranges = normalize_ranges(std::move(n.ranges));
        return n;
      }
    }
    n.kind = NodeKind::Literal;
    append_utf8(n.literal, c);
    return n;
  }

  Node class_node(const Flags& flags, std::vector<CharRange> ranges) {
    Node n;
    n.kind = NodeKind::Class;
    n.ranges = flags.case_insensitive ? case_fold(std::move(ranges), flags.unicode) : normalize_ranges(std::move(ranges));
    return n;
  }

  std::optional<Node> parse_atom(Flags& flags, std::uint32_t depth) {
    std::size_t start = pos_;
    char32_t c = next();
    switch (c) {
      case '(':
        return parse_group(flags, depth, start);
      case '[': {
        pos_ = start;
        std::optional<std::vector<CharRange>> set = parse_class(flags, depth);
        if (!set) return std::nullopt;
        Node n;
        n.kind = NodeKind::Class;
        n.ranges = std::move(*set);
        return n;
      }
      case '.': {
        std::vector<CharRange> r = {{0, kMaxChar}};
        if (!flags.dot_matches_new_line) r = {{0, '\n' - 1}, {'\n' + 1, kMaxChar}};
        Node n;
        n.kind = NodeKind::Class;
        n.ranges = std::move(r);
        return n;
      }
      case '^': {
        Node n;
        n.kind = NodeKind::Look;
        n.look = flags.multi_line ? Look::LineStart : Look::TextStart;
        return n;
      }
      case '$': {
        Node n;
        n.kind = NodeKind::Look;
        n.look = flags.multi_line ? Look::LineEnd : Look::TextEnd;
        return n;
      }
      case '\\': {
        std::optional<Escape> e = parse_escape(flags, start, false);
        if (!e) return std::nullopt;
        if (e->kind == Escape::Char) return literal_node(flags, e->ch);
        if (e->kind == Escape::Set) return class_node(flags, std::move(e->set));
        Node n;
        n.kind = NodeKind::Look;
        n.look = e->look;
        return n;
      }
      default:
        return literal_node(flags, c);
    }
  }

  std::optional<Node> parse_group(Flags& flags, std::uint32_t depth, std::size_t start) {
    if (depth > kHardNestLimit) {
      return fail(start, start + 1, "exceed the maximum number of nested parentheses/brackets (250)");
    }
    if (depth + 1 > kNestLimit && !nest_overflow_) {
      // The error spans the whole group: read to its end first.
      nest_overflow_ = true;
      std::optional<Node> rest = parse_group(flags, depth, start);
      nest_overflow_ = false;
      if (!rest && failure_) return std::nullopt;
      return fail(start, pos_, "exceed the maximum number of nested parentheses/brackets (250)");
    }
    deepest_ = std::max(deepest_, depth + 1);
    bool capture = true;
    Flags inner = flags;
    if (!at_end() && pattern_[pos_] == '?') {
      ++pos_;
      if (at_end()) return fail(start, start + 1, "unclosed group");
      if (pattern_[pos_] == 'P' && pos_ + 1 < pattern_.size() && pattern_[pos_ + 1] == '<') {
        pos_ += 2;
        std::size_t name_start = pos_;
        while (!at_end() && pattern_[pos_] != '>') {
          char ch = pattern_[pos_];
          bool ok = ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (pos_ > name_start && ((ch >= '0' && ch <= '9') || ch == '.' || ch == '[' || ch == ']'));
          if (!ok) return fail(pos_, pos_ + 1, "invalid capture group character");
          ++pos_;
        }
        if (at_end()) return fail(name_start, pos_, "unclosed capture group name");
        std::string name(pattern_.substr(name_start, pos_ - name_start));
        if (name.empty()) return fail(name_start, name_start + 1, "empty capture group name");
        for (const auto& [prior, prior_at] : group_names_) {
          if (prior == name) {
            fail(name_start, pos_, "duplicate capture group name");
            failure_->aux_start = prior_at;
            failure_->aux_end = prior_at + name.size();
            return std::nullopt;
          }
        }
        group_names_.emplace_back(name, name_start);
        ++pos_;
      } else {
        if (pattern_[pos_] == ')') return fail(pos_ - 1, pos_, "repetition operator missing expression");
        capture = false;
        bool negate = false;
        std::size_t negate_at = 0;
        bool any_after_negation = false;
        std::string seen;
        std::vector<std::size_t> seen_at;
        while (true) {
          if (at_end()) return fail(pos_, pos_, "expected flag but got end of regex");
          std::size_t flag_at = pos_;
          char32_t f = next();
          if (f == ':' || f == ')') {
            if (negate && !any_after_negation) return fail(negate_at, negate_at + 1, "dangling flag negation operator");
            if (f == ')') {
              flags = inner;  // applies to the rest of the enclosing group
              // A flag group such as (?i) contributes nothing, and nothing may repeat it.
              Node n;
              n.literal = kFlagsMarker;
              return n;
            }
            break;
          }
          if (f == '-') {
            if (negate) return fail(flag_at, flag_at + 1, "duplicate negation operator");
            negate = true;
            negate_at = flag_at;
            continue;
          }
          bool* target = nullptr;
          switch (f) {
            case 'i': target = &inner.case_insensitive; break;
            case 'm': target = &inner.multi_line; break;
            case 's': target = &inner.dot_matches_new_line; break;
            case 'U': target = &inner.swap_greed; break;
            case 'u': target = &inner.unicode; break;
            case 'x': target = &inner.ignore_whitespace; break;
            default: return fail(flag_at, pos_, "unrecognized flag");
          }
          if (std::size_t prior = seen.find(static_cast<char>(f)); prior != std::string::npos) {
            fail(flag_at, pos_, "duplicate flag");
            failure_->aux_start = seen_at[prior];
            failure_->aux_end = seen_at[prior] + 1;
            return std::nullopt;
          }
          seen.push_back(static_cast<char>(f));
          seen_at.push_back(flag_at);
          *target = !negate;
          if (negate) any_after_negation = true;
        }
      }
    }
    std::optional<Node> body = parse_alternation(inner, depth + 1);
    if (!body) return std::nullopt;
    if (at_end() || pattern_[pos_] != ')') return fail(start, start + 1, "unclosed group");
    ++pos_;
    if (!capture) return body;
    Node n;
    n.kind = NodeKind::Capture;
    n.children.push_back(std::move(*body));
    return n;
  }

  std::optional<char32_t> parse_hex(std::size_t esc_start, int digits) {
    std::size_t start = pos_;
    std::uint64_t value = 0;
    if (at_end()) return fail(pos_, pos_, kIncompleteEscape);
    bool braced = pattern_[pos_] == '{';
    if (braced) {
      ++pos_;
      std::size_t body = pos_;
      while (!at_end() && pattern_[pos_] != '}') {
        int d = hex_digit(pattern_[pos_]);
        if (d < 0) return fail(pos_, pos_ + 1, "invalid hexadecimal digit");
        value = value * 16 + static_cast<std::uint64_t>(d);
        if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
        ++pos_;
      }
      if (at_end()) return fail(start, std::max(pos_, start + 1), kIncompleteEscape);
      if (pos_ == body) return fail(esc_start, pos_ + 1, "hexadecimal literal empty");
      ++pos_;
      if (value > kMaxChar || (value >= 0xD800 && value <= 0xDFFF)) {
        return fail(body, pos_ - 1, "hexadecimal literal is not a Unicode scalar value");
      }
      return static_cast<char32_t>(value);
    }
    for (int i = 0; i < digits; ++i) {
      if (at_end()) return fail(pos_, pos_, kIncompleteEscape);
      int d = hex_digit(pattern_[pos_]);
      if (d < 0) return fail(pos_, pos_ + 1, "invalid hexadecimal digit");
      value = value * 16 + static_cast<std::uint64_t>(d);
      ++pos_;
    }
    if (value > kMaxChar || (value >= 0xD800 && value <= 0xDFFF)) {
      return fail(start, pos_, "hexadecimal literal is not a Unicode scalar value");
    }
    return static_cast<char32_t>(value);
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // After a backslash at `start` (pos_ is just past the backslash).
  std::optional<Escape> parse_escape(const Flags& flags, std::size_t start, bool in_class) {
    if (at_end()) return fail(start, start + 1, "incomplete escape sequence, reached end of pattern prematurely");
    char32_t c = next();
    Escape e;
    auto ch = [&](char32_t v) {
      e.kind = Escape::Char;
      e.ch = v;
      return e;
    };
    auto set = [&](std::vector<CharRange> s, bool negated) {
      e.kind = Escape::Set;
      s = normalize_ranges(std::move(s));
      e.set = negated ? negate_ranges(s) : std::move(s);
      return e;
    };
    auto look = [&](Look l) -> std::optional<Escape> {
      if (in_class) return fail(start, pos_, "unrecognized escape sequence");
      e.kind = Escape::Assertion;
      e.look = l;
      return e;
    };
    switch (c) {
      case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
      case '[': case ']': case '{': case '}': case '^': case '$': case '#': case '&':
      case '-': case '~':
        return ch(c);
      case 'a': return ch(0x07);
      case 'f': return ch(0x0C);
      case 't': return ch('\t');
      case 'n': return ch('\n');
      case 'r': return ch('\r');
      case 'v': return ch(0x0B);
      case 'x': case 'u': case 'U': {
        std::optional<char32_t> v = parse_hex(start, c == 'x' ? 2 : c == 'u' ? 4 : 8);
        if (!v) return std::nullopt;
        // Without Unicode, \xFF names a byte; a byte above 0x7F alone is not
        // UTF-8, and patterns must match UTF-8 only.
        if (!flags.unicode && c == 'x' && *v > 0x7F) {
          if (!deferred_) deferred_ = Failure{start, pos_, "pattern can match invalid UTF-8"};
        }
        return ch(*v);
      }
      case 'd': case 'D':
        return set(flags.unicode ? named_set("perl=digit") : posix_class("digit"), c == 'D');
      case 's': case 'S':
        return set(flags.unicode ? named_set("perl=space") : posix_class("space"), c == 'S');
      case 'w': case 'W':
        return set(flags.unicode ? named_set("perl=word") : posix_class("word"), c == 'W');
      case 'p': case 'P': {
        std::string_view body;
        if (at_end()) return fail(pos_, pos_, kIncompleteEscape);
        if (pattern_[pos_] == '{') {
          std::size_t close = pattern_.find('}', pos_);
          if (close == std::string_view::npos) return fail(pattern_.size(), pattern_.size(), kIncompleteEscape);
          body = pattern_.substr(pos_ + 1, close - pos_ - 1);
          pos_ = close + 1;
        } else {
          std::size_t b = pos_;
          next();
          body = pattern_.substr(b, pos_ - b);
          if (body == "\\") return fail(b, pos_, "invalid Unicode character class");
        }
        std::optional<std::vector<CharRange>> s = unicode_property(body);
        if (!s) {
          // Names are resolved after the whole pattern has been read, so a
          // syntax error anywhere wins over an unknown name.
          if (!deferred_) deferred_ = Failure{start, pos_, "Unicode property not found"};
          s = std::vector<CharRange>{};
        }
        return set(std::move(*s), c == 'P');
      }
      case 'A': return look(Look::TextStart);
      case 'z': return look(Look::TextEnd);
      case 'b': return look(flags.unicode ? Look::WordBoundary : Look::WordBoundaryAscii);
      case 'B': return look(flags.unicode ? Look::NotWordBoundary : Look::NotWordBoundaryAscii);
      default:
        if (c >= '0' && c <= '9') return fail(start, pos_, "backreferences are not supported");
        return fail(start, pos_, "unrecognized escape sequence");
    }
  }

  // A bracketed class starting at pos_ ('['); flags decide folding.
  std::optional<std::vector<CharRange>> parse_class(const Flags& flags, std::uint32_t depth) {
    std::size_t open = pos_;
    if (depth > kHardNestLimit) {
      return fail(open, open + 1, "exceed the maximum number of nested parentheses/brackets (250)");
    }
    if (depth + 1 > kNestLimit && !nest_overflow_) {
      // The error spans the whole class: read to its end first.
      nest_overflow_ = true;
      std::optional<std::vector<CharRange>> rest = parse_class(flags, depth);
      nest_overflow_ = false;
      if (!rest && failure_) return std::nullopt;
      return fail(open, pos_, "exceed the maximum number of nested parentheses/brackets (250)");
    }
    deepest_ = std::max(deepest_, depth + 1);
    ++pos_;
    bool negated = false;
    if (!at_end() && pattern_[pos_] == '^') {
      negated = true;
      ++pos_;
      if (at_end()) return fail(open, pos_, "unclosed character class");
    }
    // The opening of the class, for its "unclosed" error: the bracket, a
    // negation, and a leading literal ']' or run of '-'. Running out of
    // pattern inside the opening names the bracket alone.
    std::size_t opening_end = pos_;
    if (opening_end < pattern_.size() && pattern_[opening_end] == ']') {
      ++opening_end;
    } else {
      while (opening_end < pattern_.size() && pattern_[opening_end] == '-') {
        ++opening_end;
        if (opening_end == pattern_.size()) return fail(open, open + 1, "unclosed character class");
      }
    }
    std::vector<CharRange> acc;
    std::vector<CharRange> current;
    enum class Op { None, And, Minus, Xor } pending = Op::None;
    bool first = true;
    bool have_operand = false;
    auto close_operand = [&]() -> bool {
      current = normalize_ranges(std::move(current));
      switch (pending) {
        case Op::None: acc = current; break;
        case Op::And: acc = intersect(acc, current); break;
        case Op::Minus: acc = subtract(acc, current); break;
        case Op::Xor: acc = subtract(unite(acc, current), intersect(acc, current)); break;
      }
      current.clear();
      return true;
    };
    while (true) {
      skip_whitespace(flags);
      if (at_end()) return fail(open, opening_end, "unclosed character class");
      char c = pattern_[pos_];
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      if ((c == '&' || c == '-' || c == '~') && pos_ + 1 < pattern_.size() && pattern_[pos_ + 1] == c && !first) {
        close_operand();
        pending = c == '&' ? Op::And : c == '-' ? Op::Minus : Op::Xor;
        pos_ += 2;
        have_operand = false;
        continue;
      }
      have_operand = true;
      if (c == ']' && first) {
        // A leading ']' is a literal and never starts a range.
        first = false;
        ++pos_;
        current.push_back({']', ']'});
        continue;
      }
      first = false;
      if (c == '[') {
        if (pattern_.substr(pos_, 2) == "[:") {
          std::size_t close = pattern_.find(":]", pos_ + 2);
          if (close != std::string_view::npos) {
            std::string_view name = pattern_.substr(pos_ + 2, close - pos_ - 2);
            bool neg = !name.empty() && name[0] == '^';
            if (neg) name.remove_prefix(1);
            if (is_posix_name(name)) {
              std::vector<CharRange> s = posix_class(name);
              if (neg) s = negate_ranges(s);
              current.insert(current.end(), s.begin(), s.end());
              pos_ = close + 2;
              continue;
            }
          }
        }
        std::optional<std::vector<CharRange>> nested = parse_class(flags, depth + 1);
        if (!nested) return std::nullopt;
        current.insert(current.end(), nested->begin(), nested->end());
        continue;
      }
      std::size_t item_start = pos_;
      std::optional<Escape> lo = class_item(flags);
      if (!lo) return std::nullopt;
      if (lo->kind == Escape::Set) {
        current.insert(current.end(), lo->set.begin(), lo->set.end());
        continue;
      }
      // A range a-b, unless the '-' is the last thing before ']'.
      if (pos_ + 1 < pattern_.size() && pattern_[pos_] == '-' && pattern_[pos_ + 1] != ']' &&
          pattern_[pos_ + 1] != '-') {
        ++pos_;
        std::size_t hi_start = pos_;
        std::optional<Escape> hi = class_item(flags);
        if (!hi) return std::nullopt;
        if (hi->kind == Escape::Set) return fail(hi_start, pos_, "invalid range boundary, must be a literal");
        if (hi->ch < lo->ch) {
          return fail(item_start, pos_, "invalid character class range, the start must be <= the end");
        }
        current.push_back({lo->ch, hi->ch});
        continue;
      }
      current.push_back({lo->ch, lo->ch});
    }
    if (pending != Op::None && !have_operand) {
      return fail(open, pos_, "empty character classes are not allowed");
    }
    close_operand();
    std::vector<CharRange> result = std::move(acc);
    if (flags.case_insensitive) result = case_fold(std::move(result), flags.unicode);
    if (negated) result = negate_ranges(result);
    return result;
  }

  std::optional<Escape> class_item(const Flags& flags) {
    std::size_t start = pos_;
    char32_t c = next();
    if (c == '\\') {
      std::optional<Escape> e = parse_escape(flags, start, true);
      if (!e) return std::nullopt;
      if (e->kind == Escape::Set) e->set = normalize_ranges(std::move(e->set));
      return e;
    }
    Escape e;
    e.ch = c;
    return e;
  }
};

}  // namespace

std::vector<CharRange> normalize_ranges(std::vector<CharRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const CharRange& a, const CharRange& b) { return a.lo < b.lo; });
  std::vector<CharRange> out;
  for (const CharRange& r : ranges) {
    if (!out.empty() && r.lo <= out.back().hi + 1) {
      out.back().hi = std::max(out.back().hi, r.hi);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<CharRange> negate_ranges(const std::vector<CharRange>& ranges) {
  std::vector<CharRange> out;
  char32_t next = 0;
  for (const CharRange& r : ranges) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    next = r.hi + 1;
  }
  if (ranges.empty() || ranges.back().hi < kMaxChar) out.push_back({next, kMaxChar});
  return out;
}

std::expected<Node, SyntaxError> parse(std::string_view pattern) { return Parser(pattern, {}).run(); }

std::expected<Node, SyntaxError> parse(std::string_view pattern, ParseFlags flags) {
  return Parser(pattern, flags).run();
}

}  // namespace varno::regex
