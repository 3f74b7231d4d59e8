#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "index_query/query_plan.hpp"

namespace varno {
namespace {

std::uint32_t fnv(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// Stands in for the index: every 3-byte window is an n-gram; the "index"
// holds the n-grams of the given documents (or every n-gram when none).
class TrigramSource : public PlanSource {
 public:
  explicit TrigramSource(std::vector<std::string> documents = {}, bool everything = true)
      : everything_(everything) {
    for (const std::string& d : documents) {
      for (std::uint32_t h : query_hashes(d)) present_.insert(h);
    }
  }
  std::vector<std::uint32_t> query_hashes(std::string_view text) const override {
    offered.emplace_back(text);
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) out.push_back(fnv(text.substr(i, 3)));
    return out;
  }
  bool contains_all_ngrams(std::span<const std::uint32_t> hashes) const override {
    if (everything_) return true;
    for (std::uint32_t h : hashes) {
      if (!present_.contains(h)) return false;
    }
    return true;
  }
  mutable std::vector<std::string> offered;

 private:
  bool everything_;
  std::set<std::uint32_t> present_;
};

QueryNode grams(std::string_view text) {
  TrigramSource s;
  return QueryNode::ngrams(s.query_hashes(text));
}

std::vector<std::uint32_t> concat(std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(QueryPlan, CaseSensitiveLiterals) {
  TrigramSource source;
  PlanContext ctx{.index = source};
  EXPECT_EQ(build_query_plan(ctx, "ab"), QueryNode::all());
  EXPECT_EQ(build_query_plan(ctx, "function"), grams("function"));
  // Literal mode plans the characters themselves, metacharacters included.
  EXPECT_EQ(build_query_plan(ctx, "a.b*"), grams("a.b*"));
  // Never split, whatever the length.
  std::string long_text(100, 'x');
  EXPECT_EQ(build_query_plan(ctx, long_text), grams(long_text));
}

TEST(QueryPlan, NoRequiredNgramHoldsACarriageReturn) {
  TrigramSource source;
  for (const bool case_insensitive : {false, true}) {
    PlanContext ctx{.case_insensitive = case_insensitive, .index = source};
    EXPECT_EQ(build_query_plan(ctx, "\r"), QueryNode::all());
    EXPECT_EQ(build_query_plan(ctx, "\r\rab\r"), QueryNode::all());
    source.offered.clear();
    build_query_plan(ctx, "needle\r\nhay\rstack");
    auto regex = parse_query_regex("needle\\r", ctx);
    ASSERT_TRUE(regex);
    EXPECT_NE(*regex, QueryNode::all());
    for (const std::string& text : source.offered) EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  }
  PlanContext ctx{.index = source};
  EXPECT_EQ(build_query_plan(ctx, "needle\r"), grams("needle"));
  EXPECT_EQ(*parse_query_regex("needle\\r", ctx), grams("needle"));
}

TEST(QueryPlan, RegexShapes) {
  TrigramSource source;
  PlanContext ctx{.index = source};
  struct Case {
    const char* pattern;
    QueryNode expected;
  };
  const Case cases[] = {
      {"function", grams("function")},
      {"(function)", grams("function")},
      {"^function$", grams("function")},
      {"function.*return",
       QueryNode::ngrams(concat(grams("function").hashes, grams("return").hashes))},
      {"function|return", QueryNode::disjunction({grams("function"), grams("return")})},
      // A branch that restricts nothing makes the alternation restrict nothing.
      {"function|.*", QueryNode::all()},
      {"function|[a-z]+", QueryNode::all()},
      {"(?i)function", QueryNode::all()},
      {"(foo)+", QueryNode::all()},
      {"ab", QueryNode::all()},
      {"(?:foo|bar)baz", QueryNode::conjunction({QueryNode::disjunction({grams("foo"), grams("bar")}), grams("baz")})},
      {"a(?:bcd|efg)h", QueryNode::disjunction({grams("bcd"), grams("efg")})},
  };
  for (const Case& c : cases) {
    auto plan = parse_query_regex(c.pattern, ctx);
    ASSERT_TRUE(plan) << c.pattern;
    EXPECT_EQ(to_string(*plan), to_string(c.expected)) << c.pattern;
  }
  auto bad = parse_query_regex("(function", ctx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, "unclosed group");
}

TEST(QueryPlan, CaseInsensitiveShortLiterals) {
  {
    TrigramSource source;
    PlanContext ctx{.case_insensitive = true, .index = source};
    // "ab": four spellings, none long enough for an n-gram.
    EXPECT_EQ(build_query_plan(ctx, "ab"), QueryNode::all());
    // Eight letters, every spelling present: 256 kept, gives up.
    EXPECT_EQ(build_query_plan(ctx, "abcdefgh"), QueryNode::all());
    EXPECT_EQ(source.offered.size(), 1u + 256u);  // "ab" stops at its first spelling
  }
  {
    TrigramSource source({"Foo and fOO"}, false);
    PlanContext ctx{.case_insensitive = true, .index = source};
    EXPECT_EQ(build_query_plan(ctx, "foo"), QueryNode::disjunction({grams("Foo"), grams("fOO")}));
    // Spellings with n-grams, none of them in the index.
    EXPECT_EQ(build_query_plan(ctx, "zzz"), QueryNode::nothing());
    // A single kept spelling is the plan itself; a literal without letters has one spelling.
    EXPECT_EQ(build_query_plan(ctx, "and"), grams("and"));
  }
  {
    TrigramSource source;
    PlanContext ctx{.case_insensitive = true, .index = source};
    build_query_plan(ctx, "abc");
    // All lower case first, first letter changes fastest.
    EXPECT_EQ(source.offered,
              (std::vector<std::string>{"abc", "Abc", "aBc", "ABc", "abC", "AbC", "aBC", "ABC"}));
  }
}

TEST(QueryPlan, CaseInsensitiveUnicodeLiterals) {
  TrigramSource source;
  PlanContext ctx{.case_insensitive = true, .index = source};
  EXPECT_EQ(build_query_plan(ctx, "ab\xFFz"), QueryNode::all());  // not UTF-8: no faithful spellings
  source.offered.clear();
  build_query_plan(ctx, "\xC3\xA9k1");  // "ék1": every simple case fold of k, the Kelvin sign too
  EXPECT_EQ(source.offered, (std::vector<std::string>{"\xC3\x89K1", "\xC3\xA9K1", "\xC3\x89k1", "\xC3\xA9k1",
                                                      "\xC3\x89\xE2\x84\xAA" "1", "\xC3\xA9\xE2\x84\xAA" "1"}));
}

// ASCII letters whose simple case folds leave ASCII: k (the Kelvin sign),
// s (the long s); and å (the Angstrom sign).
TEST(QueryPlan, CaseInsensitiveLiteralsSpellEverySimpleCaseFold) {
  struct Case {
    const char* literal;
    std::string document;  // its only spelling in the index
  };
  const Case cases[] = {
      {"kelvin", "\xE2\x84\xAA" "elvin"},
      {"STRASSE", "\xC5\xBFtrasse"},
      {"\xC3\xA5ngstr\xC3\xB6m", "\xE2\x84\xAB" "ngstr\xC3\xB6m"},
  };
  for (const Case& c : cases) {
    TrigramSource source({c.document}, false);
    PlanContext ctx{.case_insensitive = true, .index = source};
    EXPECT_EQ(to_string(build_query_plan(ctx, c.literal)), to_string(grams(c.document))) << c.literal;
  }
}

// Sixteen letters, each s with three spellings: more than 2^16 spellings.
// Variants no document can hold are left out before spelling; where the
// index could hold them all, the literal restricts nothing.
TEST(QueryPlan, TooManySpellingsAreNarrowedToThoseTheIndexCanHold) {
  const std::string literal = "sessionsassesses";
  {
    TrigramSource source({"SESSIONSASSESSES"}, false);
    PlanContext ctx{.case_insensitive = true, .index = source};
    EXPECT_EQ(to_string(build_query_plan(ctx, literal)), to_string(grams("SESSIONSASSESSES")));
    EXPECT_LE(source.offered.size(), 70000u);
  }
  {
    TrigramSource source({"unrelated"}, false);
    PlanContext ctx{.case_insensitive = true, .index = source};
    EXPECT_EQ(build_query_plan(ctx, literal), QueryNode::nothing());
  }
  {
    TrigramSource source;  // holds every n-gram
    PlanContext ctx{.case_insensitive = true, .index = source};
    EXPECT_EQ(build_query_plan(ctx, literal), QueryNode::all());
  }
}

// A hasher that finds no n-gram in spellings holding an upper-case Q.
class QBlindSource : public TrigramSource {
 public:
  std::vector<std::uint32_t> query_hashes(std::string_view text) const override {
    if (text.find('Q') != std::string_view::npos) return {};
    return TrigramSource::query_hashes(text);
  }
};

TEST(QueryPlan, SpellingWithoutNgramsRestrictsNothing) {
  QBlindSource source;
  PlanContext ctx{.case_insensitive = true, .index = source};
  EXPECT_EQ(build_query_plan(ctx, "qxyz"), QueryNode::all());
}

TEST(QueryPlan, LongCaseInsensitiveLiteralChunks) {
  auto sizes = [](std::string_view text) {
    std::vector<std::size_t> out;
    for (std::string_view c : split_literal_chunks(text, 16)) out.push_back(c.size());
    return out;
  };
  EXPECT_EQ(sizes(std::string(40, 'x')), (std::vector<std::size_t>{14, 13, 13}));
  EXPECT_EQ(sizes(std::string(17, 'x')), (std::vector<std::size_t>{9, 8}));
  EXPECT_EQ(sizes(std::string(10, 'x') + "\n" + std::string(9, 'y')), (std::vector<std::size_t>{10, 9}));
  EXPECT_EQ(sizes("\n\nabc\n"), (std::vector<std::size_t>{3}));
  // 8 ASCII bytes then 'é' split across the natural cut at 9: the cut moves left.
  EXPECT_EQ(sizes(std::string(8, 'x') + "\xC3\xA9" + std::string(7, 'y')), (std::vector<std::size_t>{8, 9}));

  TrigramSource source({"0123456789abcdefG"}, false);
  PlanContext ctx{.case_insensitive = true, .index = source};
  // 17 bytes: chunks "012345678" (no letters) and "9abcdefg" (only the spelling with G present).
  EXPECT_EQ(build_query_plan(ctx, "0123456789abcdefg"),
            QueryNode::ngrams(concat(grams("012345678").hashes, grams("9abcdefG").hashes)));
}

TEST(QueryPlan, Simplify) {
  QueryNode n1 = QueryNode::ngrams({1});
  QueryNode n2 = QueryNode::ngrams({2});
  EXPECT_EQ(simplify_plan(QueryNode::conjunction({})), QueryNode::all());
  EXPECT_EQ(simplify_plan(QueryNode::conjunction({QueryNode::all(), QueryNode::all()})), QueryNode::all());
  EXPECT_EQ(simplify_plan(QueryNode::conjunction({n1, QueryNode::nothing(), n2})), QueryNode::nothing());
  // A nested conjunction's children join as they are; hash lists of direct
  // children merge into one list placed last.
  EXPECT_EQ(to_string(simplify_plan(QueryNode::conjunction(
                {n1, QueryNode::conjunction({n2, QueryNode::disjunction({n1, n2})}), QueryNode::ngrams({3})}))),
            "And(Or(Ngrams[1], Ngrams[2]), Ngrams[2], Ngrams[1,3])");
  EXPECT_EQ(simplify_plan(QueryNode::disjunction({n1, QueryNode::nothing()})), n1);
  EXPECT_EQ(simplify_plan(QueryNode::disjunction({n1, QueryNode::all()})), QueryNode::all());
  EXPECT_EQ(simplify_plan(QueryNode::disjunction({})), QueryNode::all());
}

}  // namespace
}  // namespace varno
