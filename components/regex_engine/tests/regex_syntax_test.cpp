#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "regex_engine/regex_syntax.hpp"

namespace varno::regex {
namespace {

// Runs the ripgrep binary on an empty input and returns its complaint about
// the pattern (the "regex parse error" block), or "" when it accepted it.
std::string rg_parse_error(const std::string& pattern) {
  std::string quoted = "'";
  for (char c : pattern) {
    if (c == '\'') quoted += "'\\''";
    else quoted.push_back(c);
  }
  quoted += "'";
  std::string cmd = "rg --no-config -e " + quoted + " /dev/null 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  if (out.starts_with("regex parse error:")) {
    std::size_t end = out.find('\n', out.find("\nerror: ") + 1);
    return out.substr(0, end);
  }
  return "";
}

TEST(RegexSyntax, ErrorsMatchTheCommandLineSearcher) {
  const char* cases[] = {
      "(foo", "foo)", "a{", "a{3,2}", "[z-a]", "(?i", "[a", "*", "a|*", "\\1", "\\Z", "\\/",
      "(?ii)", "(?i-)", "(?P<a>x)(?P<a>y)", "\\p{Greekk}", "\\x{110000}", "(?P<1a>x)", "x{,3}", "(?z)",
      "[^", "[^--", "[-", "[]", "[]-a", "[^-a", "a~[-", "(?", "w(?", "\\x{", "\\u{12", "\\x4", "\\U", "\\p",
      "\\p{", "\\P{w\\", "\\P?P~L{", "(\\p[\\:", "\\x{w", "a{2,", "\\p\\", "[dp-\\w]", "(&[]-L[]",
      "a{ 2 }", "a{2 , 3}",
      // accepted
      "a**", "a{2}*", "(?:)", "()", "|", "[]a]", "(?i)[[:alpha:]--a]", "\\pZ", "(?x) a # c",
      "\\p{Greek}\\p{sc=Latn}\\p{gc=Lu}\\PL", "[\\w&&[^\\d]]", "(?P<n>a)(?P<m>b)", "\\u{1F600}", "[[:^digit:]]",
  };
  for (const char* pattern : cases) {
    std::string expected = rg_parse_error(pattern);
    auto parsed = parse(pattern);
    std::string got = parsed ? "" : parsed.error().text;
    EXPECT_EQ(got, expected) << "pattern: " << pattern;
  }
}

Node lit(std::string s) {
  Node n;
  n.kind = NodeKind::Literal;
  n.literal = std::move(s);
  return n;
}

TEST(RegexSyntax, TreeShapes) {
  // Adjacent characters merge into one literal; repetition binds to the last one.
  auto t = parse("abc*");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->kind, NodeKind::Concat);
  EXPECT_EQ(t->children[0], lit("ab"));
  EXPECT_EQ(t->children[1].kind, NodeKind::Repetition);
  EXPECT_EQ(t->children[1].children[0], lit("c"));

  // Case-insensitive letters become classes; other characters stay literal.
  t = parse("(?i)k1");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->kind, NodeKind::Concat);
  EXPECT_EQ(t->children[0].kind, NodeKind::Class);
  EXPECT_EQ(t->children[0].ranges, (std::vector<CharRange>{{'K', 'K'}, {'k', 'k'}, {0x212A, 0x212A}}));
  EXPECT_EQ(t->children[1], lit("1"));

  // Flags end with their group.
  t = parse("(?i:a)b");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->children[0].kind, NodeKind::Class);
  EXPECT_EQ(t->children[1], lit("b"));

  t = parse("^a$");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->children[0].look, Look::TextStart);
  t = parse("(?m)^a$");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->children[2].look, Look::LineEnd);

  t = parse("(?U)a+");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->greedy);

  t = parse("[^\\n]");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ranges, (std::vector<CharRange>{{0, 9}, {11, 0x10FFFF}}));

  t = parse("\\x41\\u00e9");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, lit("A\xC3\xA9"));

  t = parse("(a)|b");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, NodeKind::Alternation);
  EXPECT_EQ(t->children[0].kind, NodeKind::Capture);
}

TEST(RegexSyntax, BytesOutsideUtf8AreRefused) {
  auto t = parse("a(?-u:\\xFF)");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, "pattern can match invalid UTF-8");
  EXPECT_TRUE(parse("(?-u:\\x7F)\\xFF"));  // with Unicode, \xFF is the character U+00FF
}

TEST(RegexSyntax, ClassSetOperations) {
  auto t = parse("[a-z&&[^aeiou]]");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ranges.front(), (CharRange{'b', 'd'}));
  t = parse("[a-c--b]");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ranges, (std::vector<CharRange>{{'a', 'a'}, {'c', 'c'}}));
  t = parse("[a-c~~b-d]");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ranges, (std::vector<CharRange>{{'a', 'a'}, {'d', 'd'}}));
  t = parse("\\d");
  ASSERT_TRUE(t);
  EXPECT_GT(t->ranges.size(), 10u);  // Unicode decimal digits, not only 0-9
  t = parse("(?-u)\\d");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ranges, (std::vector<CharRange>{{'0', '9'}}));
}

TEST(RegexSyntax, NestingLimitMatchesTheCommandLineSearcher) {
  auto groups = [](int n, const std::string& inner) {
    return std::string(static_cast<std::size_t>(n), '(') + inner + std::string(static_cast<std::size_t>(n), ')');
  };
  const std::string cases[] = {
      "a" + std::string(250, '*'), "a" + std::string(251, '*'), "a" + std::string(252, '*'),
      "(a)" + std::string(250, '*'), groups(250, "a"), groups(251, "a"), groups(250, "a*"), groups(125, "a*"),
      groups(250, "[a]"), groups(249, "[[a]]"), groups(248, "[[a]]"), groups(249, "[a-b]"),
      groups(100, "a") + std::string(151, '+'), "x(" + groups(10, "b{2}") + "){1}" + std::string(240, '?'),
  };
  for (const std::string& pattern : cases) {
    std::string expected = rg_parse_error(pattern);
    auto parsed = parse(pattern);
    EXPECT_EQ(parsed ? "" : parsed.error().text, expected) << "pattern of " << pattern.size() << " bytes";
  }
}

TEST(RegexSyntax, NestingLimit) {
  std::string deep(251, '(');
  deep += std::string(251, ')');
  EXPECT_FALSE(parse(deep));
  // Deep input fails without exhausting the stack.
  EXPECT_FALSE(parse(std::string(200000, '(')));
  EXPECT_FALSE(parse(std::string(200000, '[')));
  EXPECT_FALSE(parse("a" + std::string(200000, '*')));
  EXPECT_FALSE(parse(std::string(100000, '(') + "a" + std::string(100000, ')') + std::string(1000, '+')));
  std::string ok(249, '(');
  ok += std::string(249, ')');
  EXPECT_TRUE(parse(ok));
}

}  // namespace
}  // namespace varno::regex
