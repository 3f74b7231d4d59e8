/*
 * Turns glob text into compiled globs and tells which globs of a set match a path. compile_glob
 * parses the text into tokens, writes them out as an RE2 pattern and, unless case is ignored,
 * looks for a cheaper shape such as a plain name or an extension. GlobSetBuilder::build files each
 * glob's index under its shape, and GlobSet::matches_into probes those groups with the path or its
 * last name and gives the indices in ascending order. MatchPool separately lends out reusable
 * buffers, with a quick path for the first thread that asks.
 */
#include "ignore/glob.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <functional>
#include <unordered_map>
#include <utility>

namespace ignore {
namespace {

using Kind = GlobErrorKind::Kind;

GlobErrorKind error_of(Kind kind) { return GlobErrorKind{kind, {}, {}, {}}; }

struct Token {
  enum class Type : std::uint8_t { Literal, Any, Star, RecursivePrefix, RecursiveSuffix,
                                   RecursiveMiddle, Everything, Class, Alternates };
  Type type = Type::Literal;
  unsigned char byte = 0;
  std::bitset<256> members;  // Class: bytes matched, '/' already removed
  std::vector<std::vector<Token>> alternates;
};

// The members of a POSIX class, as git's own ASCII character table has them
// (so "space" holds tab, newline, carriage return and space only); nothing
// for a name git does not know.
const std::bitset<256>* named_class(std::string_view name) {
  struct Named {
    std::string_view name;
    std::bitset<256> members;
  };
  // Built on first use and kept, so the returned pointers stay good. Only bytes below 128 are
  // tested: no class holds a higher byte.
  static const std::array<Named, 12> table = [] {
    auto of = [](auto pred) {
      std::bitset<256> m;
      for (unsigned c = 0; c < 128; ++c)
        if (pred(c)) m.set(c);
      return m;
    };
    auto digit = [](unsigned c) { return c >= '0' && c <= '9'; };
    auto upper = [](unsigned c) { return c >= 'A' && c <= 'Z'; };
    auto lower = [](unsigned c) { return c >= 'a' && c <= 'z'; };
    auto alpha = [=](unsigned c) { return upper(c) || lower(c); };
    auto alnum = [=](unsigned c) { return alpha(c) || digit(c); };
    auto graph = [](unsigned c) { return c > ' ' && c < 0x7f; };
    return std::array<Named, 12>{{
        {"alnum", of(alnum)},
        {"alpha", of(alpha)},
        {"blank", of([](unsigned c) { return c == ' ' || c == '\t'; })},
        {"cntrl", of([](unsigned c) { return c < ' ' || c == 0x7f; })},
        {"digit", of(digit)},
        {"graph", of(graph)},
        {"lower", of(lower)},
        {"print", of([=](unsigned c) { return c == ' ' || graph(c); })},
        {"punct", of([=](unsigned c) { return graph(c) && !alnum(c); })},
        {"space", of([](unsigned c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; })},
        {"upper", of(upper)},
        {"xdigit", of([=](unsigned c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); })},
    }};
  }();
  for (const Named& n : table)
    if (n.name == name) return &n.members;
  return nullptr;
}

std::string byte_text(unsigned char b) {
  // Classes are byte sets; show the byte as the character it is.
  return std::string(1, static_cast<char>(b));
}

// The methods share one read position, i_, and advance it past what they consume. Nothing resets
// it, so a Parser is good for one parse(), and the glob text must outlive it because g_ is only a
// view.
class Parser {
 public:
  Parser(std::string_view glob, GlobOptions options)
      : g_(glob), fold_(options.case_insensitive), git_line_(options.as_git_line) {}

  std::expected<std::vector<Token>, GlobErrorKind> parse() {
    std::vector<Token> out;
    if (auto err = parse_seq(out, false)) return std::unexpected(*err);
    return out;
  }

 private:
  // Reads to the end of the glob or, inside braces, to a ',' or '}' that it leaves unread for
  // parse_alternates. Outside braces a ',' is an ordinary literal.
  std::optional<GlobErrorKind> parse_seq(std::vector<Token>& out, bool in_braces) {
    while (i_ < g_.size()) {
      unsigned char c = static_cast<unsigned char>(g_[i_]);
      if (in_braces && (c == ',' || c == '}')) return std::nullopt;
      // '*' is not in this list because parse_stars must still see the flag before clearing it.
      if (c == '\\' || c == '?' || c == '[' || c == '{' || c == '}') literal_start_ = false;
      switch (c) {
        case '\\':
          if (i_ + 1 >= g_.size()) return error_of(Kind::DanglingEscape);
          push_literal(out, static_cast<unsigned char>(g_[i_ + 1]));
          i_ += 2;
          break;
        case '?':
          out.push_back(Token{Token::Type::Any});
          ++i_;
          break;
        case '*':
          parse_stars(out, in_braces);
          break;
        case '[':
          if (auto err = parse_class(out)) return err;
          break;
        case '{':
          if (in_braces) return error_of(Kind::NestedAlternates);
          if (auto err = parse_alternates(out)) return err;
          break;
        case '}':
          return error_of(Kind::UnopenedAlternates);
        default:
          push_literal(out, c);
          ++i_;
      }
    }
    return std::nullopt;
  }

  void push_literal(std::vector<Token>& out, unsigned char b) {
    Token t{Token::Type::Literal};
    t.byte = b;
    out.push_back(std::move(t));
  }

  static bool is_slash(const Token& t) { return t.type == Token::Type::Literal && t.byte == '/'; }

  // Consumes the whole run of stars and takes its meaning from its neighbours. Apart from the
  // git-line case below, two or more stars cross directories only when slashes or the ends of the
  // glob enclose them; otherwise the run is a single Star, so "a**b" acts like "a*b".
  void parse_stars(std::vector<Token>& out, bool in_braces) {
    std::size_t n = 0;
    while (i_ < g_.size() && g_[i_] == '*') ++n, ++i_;
    bool at_end = i_ == g_.size();
    bool slash_next = !at_end && g_[i_] == '/';
    // The first run of stars clears the flag whatever comes of it, so a later run never counts as
    // following the literal start.
    const bool after_literal_start = std::exchange(literal_start_, false) && !out.empty();
    if (n < 2 || in_braces || !(at_end || slash_next)) {
      out.push_back(Token{Token::Type::Star});
      return;
    }
    // At the very start, or (as git reads a line) right after its literal
    // start: any number of directories before the rest, or everything.
    if (out.empty() || (git_line_ && after_literal_start && !is_slash(out.back()))) {
      if (at_end) {
        out.push_back(Token{Token::Type::Everything});
      } else {
        out.push_back(Token{Token::Type::RecursivePrefix});
        ++i_;
      }
      return;
    }
    const Token& prev = out.back();
    if (prev.type == Token::Type::RecursivePrefix || prev.type == Token::Type::RecursiveMiddle) {
      // "**/**/": the directory run already ends in "/".
      if (at_end) {
        out.push_back(Token{Token::Type::Star});
        out.back().type = Token::Type::Everything;
      } else {
        out.push_back(Token{Token::Type::RecursivePrefix});
        ++i_;
      }
      return;
    }
    if (!is_slash(prev)) {
      out.push_back(Token{Token::Type::Star});
      return;
    }
    out.pop_back();
    if (at_end) {
      out.push_back(Token{Token::Type::RecursiveSuffix});
    } else {
      out.push_back(Token{Token::Type::RecursiveMiddle});
      ++i_;
    }
  }

  // One class member byte, with a backslash escaping the next one.
  std::optional<unsigned char> class_byte() {
    // Nothing means the glob ended too soon, which parse_class reports as an unclosed class.
    if (i_ >= g_.size()) return std::nullopt;
    unsigned char c = static_cast<unsigned char>(g_[i_]);
    if (c == '\\') {
      if (i_ + 1 >= g_.size()) return std::nullopt;
      i_ += 2;
      return static_cast<unsigned char>(g_[i_ - 1]);
    }
    ++i_;
    return c;
  }

  // A POSIX class "[:name:]" at the current position: true when one stands
  // there (its members added, or `malformed` set for a name git does not
  // know), false when the "[" is an ordinary member.
  bool posix_class(std::bitset<256>& set, bool& malformed) {
    if (g_[i_] != '[' || i_ + 1 >= g_.size() || g_[i_ + 1] != ':') return false;
    const std::size_t close = g_.find(']', i_ + 2);
    // The bound i_ + 3 stops one colon from serving as both ends, so "[:]" is not taken for a
    // class name. "[::]" gets through with an empty name, which named_class does not find.
    if (close == std::string_view::npos || close < i_ + 3 || g_[close - 1] != ':') return false;
    const std::bitset<256>* members = named_class(g_.substr(i_ + 2, close - 1 - (i_ + 2)));
    if (members) set |= *members;
    else malformed = true;
    i_ = close + 1;
    return true;
  }

  std::optional<GlobErrorKind> parse_class(std::vector<Token>& out) {
    ++i_;  // '['
    bool negated = false;
    if (i_ < g_.size() && (g_[i_] == '!' || g_[i_] == '^')) negated = true, ++i_;
    std::bitset<256> set;
    bool first = true;
    bool malformed = false;
    for (;;) {
      if (i_ >= g_.size()) return error_of(Kind::UnclosedClass);
      // A "]" in first place, also right after the negation sign, is a member: "[]a]" holds "]"
      // and "a".
      if (g_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      // A class is never the start of a range: a "-" after it is a member.
      if (posix_class(set, malformed)) continue;
      auto lo = class_byte();
      if (!lo) return error_of(Kind::UnclosedClass);
      // A "-" makes a range only when something other than "]" follows; in "[a-]" it is a member,
      // read on the next turn.
      if (i_ + 1 < g_.size() && g_[i_] == '-' && g_[i_ + 1] != ']') {
        ++i_;
        auto hi = class_byte();
        if (!hi) return error_of(Kind::UnclosedClass);
        // In a git line a backwards range is no error but shrinks to its first byte: "[z-a]" holds
        // only "z".
        if (*lo > *hi && git_line_) {
          set.set(*lo);
          continue;
        }
        if (*lo > *hi) {
          GlobErrorKind e = error_of(Kind::InvalidRange);
          e.range_first = byte_text(*lo);
          e.range_last = byte_text(*hi);
          return e;
        }
        // b is wider than a byte, so a range up to 255 ends the loop instead of wrapping to 0.
        for (unsigned b = *lo; b <= *hi; ++b) set.set(b);
      } else {
        set.set(*lo);
      }
    }
    // Folding must come before the flip: "[^a]" has to shut out "A" too, and folding the flipped
    // set would bring both back.
    if (fold_) {
      for (unsigned b = 'a'; b <= 'z'; ++b) {
        if (set.test(b) || set.test(b - 32)) set.set(b), set.set(b - 32);
      }
    }
    if (negated) set.flip();
    // Done after the flip, which would otherwise put the slash into "[^a]".
    set.reset('/');
    // git gives up on the whole pattern at a class name it does not know: an
    // empty set makes every path fail here too.
    if (malformed) set.reset();
    Token t{Token::Type::Class};
    t.members = set;
    out.push_back(std::move(t));
    return std::nullopt;
  }

  // Makes one token of a brace group. Empty alternatives are dropped, so "{a,}" equals "{a}",
  // while "{}" keeps none and becomes "(?:)", which matches the empty string.
  std::optional<GlobErrorKind> parse_alternates(std::vector<Token>& out) {
    ++i_;  // '{'
    Token t{Token::Type::Alternates};
    for (;;) {
      std::vector<Token> alt;
      if (auto err = parse_seq(alt, true)) return err;
      // parse_seq succeeds only at a ',', a '}' or the end; with the end ruled out, the byte
      // stepped over below is one of the first two.
      if (i_ >= g_.size()) return error_of(Kind::UnclosedAlternates);
      if (!alt.empty()) t.alternates.push_back(std::move(alt));
      if (g_[i_++] == '}') break;
    }
    out.push_back(std::move(t));
    return std::nullopt;
  }

  std::string_view g_;
  bool fold_;
  bool git_line_;
  // Nothing but plain characters read so far: the glob's literal start.
  bool literal_start_ = true;
  std::size_t i_ = 0;
};

// Bytes other than ASCII letters and digits are written in hex, a dot as "\x2e", so none can act
// as a regex operator inside or outside brackets. This relies on the Latin-1 setting in
// regex_options, where "\xff" is the single byte 0xff.
void append_byte(std::string& re, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
    re += static_cast<char>(b);
  } else {
    re += "\\x";
    re += kHex[b >> 4];
    re += kHex[b & 15];
  }
}

// Joins runs of neighbouring bytes: a, b, c and x give "[a-cx]".
void append_class(std::string& re, const std::bitset<256>& set) {
  if (set.none()) {
    // "[]" is not a valid empty class in RE2, so the empty set is written as the complement of all
    // bytes.
    re += "[^\\x00-\\xff]";
    return;
  }
  re += '[';
  for (unsigned b = 0; b < 256;) {
    if (!set.test(b)) {
      ++b;
      continue;
    }
    unsigned e = b;
    while (e + 1 < 256 && set.test(e + 1)) ++e;
    append_byte(re, static_cast<unsigned char>(b));
    if (e > b) {
      re += '-';
      append_byte(re, static_cast<unsigned char>(e));
    }
    b = e + 1;
  }
  re += ']';
}

// Appends to re, so the nested calls for alternates extend the same string. No anchors are
// written: the pattern has to be run as a full match.
void to_regex(const std::vector<Token>& tokens, bool fold, std::string& re) {
  for (const Token& t : tokens) {
    switch (t.type) {
      case Token::Type::Literal:
        // Setting bit 32 turns an ASCII capital into its small letter and moves no other byte
        // among the letters: "K" is 75, 75 | 32 is 107, which is "k", and the result is "[kK]".
        if (fold && ((t.byte | 32) >= 'a' && (t.byte | 32) <= 'z')) {
          re += '[';
          re += static_cast<char>(t.byte | 32);
          re += static_cast<char>(t.byte & ~32);
          re += ']';
        } else {
          append_byte(re, t.byte);
        }
        break;
      case Token::Type::Any: re += "[^/]"; break;
      case Token::Type::Star: re += "[^/]*"; break;
      case Token::Type::RecursivePrefix: re += "(?:.*/)?"; break;
      case Token::Type::RecursiveSuffix: re += "/.*"; break;
      case Token::Type::RecursiveMiddle: re += "/(?:.*/)?"; break;
      case Token::Type::Everything: re += ".*"; break;
      case Token::Type::Class: append_class(re, t.members); break;
      case Token::Type::Alternates:
        // The group keeps '|' from splitting the whole pattern: "{a,b}c" becomes "(?:a|b)c".
        re += "(?:";
        for (std::size_t i = 0; i < t.alternates.size(); ++i) {
          if (i) re += '|';
          to_regex(t.alternates[i], fold, re);
        }
        re += ')';
        break;
    }
  }
}

// Literal bytes of tokens[from..], or nothing when one of them is not a
// literal or is a byte in `forbidden`.
std::optional<std::string> literal_run(const std::vector<Token>& tokens, std::size_t from,
                                       std::string_view forbidden) {
  // With no tokens left the result is an empty string, not nothing, so callers that need some text
  // test for that too.
  std::string out;
  for (std::size_t i = from; i < tokens.size(); ++i) {
    if (tokens[i].type != Token::Type::Literal) return std::nullopt;
    if (forbidden.find(static_cast<char>(tokens[i].byte)) != std::string_view::npos)
      return std::nullopt;
    out += static_cast<char>(tokens[i].byte);
  }
  return out;
}

// Whether tokens[from..] can match no "/": they then match within one name.
bool within_name(const std::vector<Token>& tokens, std::size_t from) {
  using T = Token::Type;
  for (std::size_t i = from; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.type == T::Literal && t.byte == '/') return false;
    if (t.type == T::Alternates) {
      for (const auto& alternative : t.alternates)
        if (!within_name(alternative, 0)) return false;
    } else if (t.type != T::Literal && t.type != T::Any && t.type != T::Star && t.type != T::Class) {
      // Only the recursive types and Everything get here, and they can match a slash.
      return false;
    }
  }
  return true;
}

// "**/" and then a pattern that cannot match "/" matches a path exactly
// when the pattern matches its last name, so only that name need be read:
// the whole path of a deep directory is thousands of bytes.
void name_regex(const std::vector<Token>& tokens, CompiledGlob& out) {
  if (tokens.size() < 2 || tokens[0].type != Token::Type::RecursivePrefix || !within_name(tokens, 1)) return;
  out.shape = CompiledGlob::Shape::BaseRegex;
  out.literal.clear();
  // No folding is needed: classify is the only caller, and it runs only for case-sensitive globs.
  to_regex(std::vector<Token>(tokens.begin() + 1, tokens.end()), /*fold=*/false, out.literal);
}

void classify(const std::vector<Token>& tokens, CompiledGlob& out) {
  using T = Token::Type;
  if (auto lit = literal_run(tokens, 0, "")) {
    out.shape = CompiledGlob::Shape::Literal;
    out.literal = *lit;
    return;
  }
  if (tokens.size() == 1 && tokens[0].type == T::Everything) {
    out.shape = CompiledGlob::Shape::Everything;
    return;
  }
  if (tokens.empty()) return;
  std::size_t first = 0;
  if (tokens[0].type == T::RecursivePrefix) {
    if (auto name = literal_run(tokens, 1, "/"); name && !name->empty()) {
      out.shape = CompiledGlob::Shape::BaseName;
      out.literal = *name;
      return;
    }
    first = 1;
  } else {
    out.top_level = true;
  }
  if (tokens.size() < first + 2 || tokens[first].type != T::Star) {
    out.top_level = false;
    name_regex(tokens, out);
    return;
  }
  if (tokens[first + 1].type == T::Literal && tokens[first + 1].byte == '.') {
    // A dot is refused because matches_into looks up only what follows the last dot of a name:
    // "tar.gz" would never be found as a key, so "*.tar.gz" goes on to the suffix test.
    if (auto ext = literal_run(tokens, first + 2, "/."); ext && !ext->empty()) {
      out.shape = CompiledGlob::Shape::Extension;
      out.literal = *ext;
      return;
    }
  }
  if (auto suffix = literal_run(tokens, first + 1, "/"); suffix && !suffix->empty()) {
    out.shape = CompiledGlob::Shape::BaseSuffix;
    out.literal = *suffix;
    return;
  }
  out.top_level = false;
  name_regex(tokens, out);
}

// compile_glob and build share these options, so a pattern is probed under the settings it later
// runs with. Latin-1 makes one byte one character, whatever the encoding of the path, and dot_nl
// lets "." match a newline, which a file name may hold. max_mem is in bytes, 8 MiB by default.
RE2::Options regex_options(std::int64_t max_mem = 8 << 20) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_dot_nl(true);
  o.set_log_errors(false);
  o.set_max_mem(max_mem);
  return o;
}

// Together with std::equal_to<> this lets the maps be searched by string_view without building a
// std::string for each lookup.
struct SvHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using IndexMap = std::unordered_map<std::string, std::vector<std::size_t>, SvHash, std::equal_to<>>;

}  // namespace

std::expected<CompiledGlob, GlobErrorKind> compile_glob(std::string_view glob, GlobOptions options) {
  auto tokens = Parser(glob, options).parse();
  if (!tokens) return std::unexpected(tokens.error());
  CompiledGlob out;
  out.glob = std::string(glob);
  to_regex(*tokens, options.case_insensitive, out.regex);
  // The shapes compare exact bytes, so a glob that ignores case must skip them: "*.RS" filed as an
  // extension would miss "a.rs".
  if (!options.case_insensitive) classify(*tokens, out);
  // Only these two shapes run a regex later. The probe is thrown away; it serves to report a bad
  // pattern now instead of in build.
  if (out.shape == CompiledGlob::Shape::Regex || out.shape == CompiledGlob::Shape::BaseRegex) {
    RE2 probe(out.regex, regex_options());
    if (!probe.ok()) {
      GlobErrorKind e = error_of(Kind::Regex);
      e.regex_error = probe.error();
      return std::unexpected(e);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

MatchPool::Lease MatchPool::take() {
  // The first thread to call becomes the owner and gets a buffer without taking a lock; others use
  // a stack picked by the hash of their id.
  const auto me = std::this_thread::get_id();
  auto owner = owner_.load(std::memory_order_relaxed);
  if (owner == std::thread::id{}) {
    // Another thread may win this exchange, so the owner is read again and not assumed to be this
    // one.
    owner_.compare_exchange_strong(owner, me, std::memory_order_relaxed);
    owner = owner_.load(std::memory_order_relaxed);
  }
  // The busy flag covers an owner that asks again while its first lease is alive: the second lease
  // must not share the buffer and goes to the stacks.
  if (owner == me && !owner_busy_.exchange(true, std::memory_order_acquire))
    return Lease(*this, &owner_buffer_, {}, 0);
  // Different threads can land on the same slot, hence the lock on each stack.
  const std::size_t slot = std::hash<std::thread::id>{}(me) % kStacks;
  Stack& s = stacks_[slot];
  std::lock_guard lock(s.mu);
  if (s.free.empty()) return Lease(*this, nullptr, {}, slot);
  Buffer buf = std::move(s.free.back());
  s.free.pop_back();
  return Lease(*this, nullptr, std::move(buf), slot);
}

MatchPool::Lease::~Lease() {
  // The destructor writes to the pool, so the pool must outlive its leases. The release store
  // pairs with the acquire in take, so the next lease sees the buffer as this one left it.
  if (owned_) {
    pool_->owner_busy_.store(false, std::memory_order_release);
    return;
  }
  Stack& s = pool_->stacks_[stack_];
  std::lock_guard lock(s.mu);
  // A full stack lets the buffer go with the lease, which limits what a burst of threads leaves
  // behind.
  if (s.free.size() < kKeepPerStack) s.free.push_back(std::move(buf_));
}

// ---------------------------------------------------------------------------

struct GlobSet::Impl {
  // The indices stored below are positions in the builder's list. A glob is filed in one container
  // only, so no match is reported twice.
  std::size_t count = 0;
  IndexMap literals;
  // No longer path can equal a literal: it is not hashed to be looked up.
  std::size_t longest_literal = 0;
  IndexMap base_names;
  IndexMap extensions;
  IndexMap top_extensions;
  // Suffixes differ in length and cannot be looked up by one key, so they are tried in turn.
  std::vector<std::pair<std::string, std::size_t>> suffixes;
  std::vector<std::pair<std::string, std::size_t>> top_suffixes;
  std::vector<std::size_t> everything;
  // regex_ids[k] is the glob index of regexes[k]; the two must grow together.
  std::vector<std::size_t> regex_ids;
  std::vector<std::unique_ptr<RE2>> regexes;
  std::unique_ptr<RE2::Set> regex_set;
  std::vector<std::pair<std::unique_ptr<RE2>, std::size_t>> name_regexes;
};

// Starts with an empty Impl, not a null pointer, so size() and matches_into can read impl_ without
// a check.
GlobSet::GlobSet() : impl_(std::make_shared<const Impl>()) {}

std::size_t GlobSet::size() const { return impl_->count; }

std::expected<GlobSet, std::string> GlobSetBuilder::build() const {
  auto impl = std::make_shared<GlobSet::Impl>();
  impl->count = globs_.size();
  for (std::size_t i = 0; i < globs_.size(); ++i) {
    const CompiledGlob& g = globs_[i];
    switch (g.shape) {
      case CompiledGlob::Shape::Literal:
        // Equal globs share a key: when globs 0 and 3 have the same text, the entry is {0, 3} and
        // both are reported.
        impl->literals[g.literal].push_back(i);
        impl->longest_literal = std::max(impl->longest_literal, g.literal.size());
        break;
      case CompiledGlob::Shape::BaseName: impl->base_names[g.literal].push_back(i); break;
      case CompiledGlob::Shape::Extension:
        (g.top_level ? impl->top_extensions : impl->extensions)[g.literal].push_back(i);
        break;
      case CompiledGlob::Shape::BaseSuffix:
        (g.top_level ? impl->top_suffixes : impl->suffixes).emplace_back(g.literal, i);
        break;
      case CompiledGlob::Shape::Everything: impl->everything.push_back(i); break;
      case CompiledGlob::Shape::Regex: {
        auto re = std::make_unique<RE2>(g.regex, regex_options());
        if (!re->ok()) return std::unexpected("error parsing glob '" + g.glob + "': " + re->error());
        impl->regex_ids.push_back(i);
        impl->regexes.push_back(std::move(re));
        break;
      }
      case CompiledGlob::Shape::BaseRegex: {
        // Compiles literal, not regex: name_regex put the pattern for the last name there.
        auto re = std::make_unique<RE2>(g.literal, regex_options());
        if (!re->ok()) return std::unexpected("error parsing glob '" + g.glob + "': " + re->error());
        impl->name_regexes.emplace_back(std::move(re), i);
        break;
      }
    }
  }
  if (impl->regexes.size() > 1) {
    // Anchored at both ends to agree with the FullMatch calls in matches_into. The patterns share
    // one memory budget, so it is 256 MiB here and not 8.
    impl->regex_set = std::make_unique<RE2::Set>(regex_options(256 << 20), RE2::ANCHOR_BOTH);
    for (std::size_t k = 0; k < impl->regexes.size(); ++k) {
      std::string err;
      if (impl->regex_set->Add(globs_[impl->regex_ids[k]].regex, &err) < 0)
        return std::unexpected("error parsing glob '" + globs_[impl->regex_ids[k]].glob + "': " + err);
    }
    if (!impl->regex_set->Compile()) return std::unexpected(std::string("glob set is too large to compile"));
  }
  GlobSet set;
  set.impl_ = std::move(impl);
  return set;
}

namespace {
// A path without a slash is its own name; "a/b/" has an empty one.
std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
}  // namespace

void GlobSet::matches_into(std::string_view path, std::vector<std::size_t>& out) const {
  // Old results are dropped but the capacity stays, so one vector can serve many paths.
  out.clear();
  const Impl& s = *impl_;
  if (s.count == 0) return;
  auto add_all = [&](const IndexMap& map, std::string_view key) {
    if (map.empty()) return;
    auto it = map.find(key);
    if (it != map.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  };
  if (path.size() <= s.longest_literal) add_all(s.literals, path);
  const std::string_view name = base_name(path);
  add_all(s.base_names, name);
  // Equal lengths mean the path has no slash, which is when the top-level globs apply.
  const bool top = name.size() == path.size();
  if (!s.extensions.empty() || (top && !s.top_extensions.empty())) {
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
      // "a.tar.gz" looks up "gz". "a." looks up an empty key, which is not stored because classify
      // refuses an empty extension.
      add_all(s.extensions, name.substr(dot + 1));
      if (top) add_all(s.top_extensions, name.substr(dot + 1));
    }
  }
  for (const auto& [suffix, id] : s.suffixes)
    if (name.ends_with(suffix)) out.push_back(id);
  if (top)
    for (const auto& [suffix, id] : s.top_suffixes)
      if (name.ends_with(suffix)) out.push_back(id);
  out.insert(out.end(), s.everything.begin(), s.everything.end());
  for (const auto& [re, id] : s.name_regexes)
    if (RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *re)) out.push_back(id);
  if (!s.regexes.empty()) {
    const re2::StringPiece text(path.data(), path.size());
    // The set only says whether some regex matches: a no skips the loop, a yes still needs it to
    // learn which ones.
    if (!s.regex_set || s.regex_set->Match(text, nullptr)) {
      for (std::size_t k = 0; k < s.regexes.size(); ++k)
        if (RE2::FullMatch(text, *s.regexes[k])) out.push_back(s.regex_ids[k]);
    }
  }
  // The groups are visited shape by shape, so the indices arrive mixed; sorting restores the order
  // of the builder's list.
  if (out.size() > 1) std::sort(out.begin(), out.end());
}

bool GlobSet::is_match(std::string_view path) const {
  std::vector<std::size_t> scratch;
  matches_into(path, scratch);
  return !scratch.empty();
}

}  // namespace ignore
