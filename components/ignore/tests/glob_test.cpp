#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ignore/glob.hpp"

using namespace ignore;

namespace {

bool matches(std::string_view glob, std::string_view path) {
  auto c = compile_glob(glob);
  EXPECT_TRUE(c.has_value()) << glob;
  GlobSetBuilder b;
  b.add(*c);
  return b.build()->is_match(path);
}

}  // namespace

TEST(Glob, Semantics) {
  struct Case { const char* glob; const char* path; bool match; };
  const Case cases[] = {
      {"*.rs", "a.rs", true},         {"*.rs", "d/a.rs", false},   {"**/*.rs", "d/e/a.rs", true},
      {"**/*.rs", "a.rs", true},      {"a/**", "a/b/c", true},     {"a/**", "a", false},
      {"a/**/b", "a/b", true},        {"a/**/b", "a/x/y/b", true}, {"a/**/b", "ab", false},
      {"**", "x/y", true},            {"a**b", "axxb", true},      {"a**b", "ax/b", false},
      {"?", "/", false},              {"?", "a", true},            {"[a-c]x", "bx", true},
      {"[!a-c]x", "dx", true},        {"[^a-c]x", "ax", false},    {"[!a]", "/", false},
      {"[]]", "]", true},             {"[a-]", "-", true},         {"{a,b}.c", "b.c", true},
      {"{a,b}.c", "ab.c", false},     {"{*.c,x}", "y.c", true},    {"\\*", "*", true},
      {"\\*", "a", false},            {"x\xff", "x\xff", true},    {"*\xc3\xa9", "caf\xc3\xa9", true},
      {"{a,}b", "ab", true},          {"*", "a/b", false},         {".env*", ".env.local", true},
      {"**/*.tar.gz", "x/a.tar.gz", true}, {"**/*.tar.gz", "x/a.tar", false},
      {"**/cache", "a/cache", true},  {"**/cache", "a/xcache", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.glob, c.path), c.match) << c.glob << " vs " << c.path;
}

// Bracket expressions as git reads them: POSIX classes by name (ASCII
// only), a "[" that opens no class as a member, a malformed class name
// making the whole glob match nothing.
TEST(Glob, BracketExpressions) {
  struct Case { const char* glob; const char* path; bool match; };
  const Case cases[] = {
      {"[[:digit:]]x", "1x", true},        {"[[:digit:]]x", "d]x", false},
      {"[[:digit:]]x", "dx", false},       {"[![:digit:]]x", "dx", true},
      {"[![:digit:]]x", "1x", false},      {"[^[:alpha:]]", "_", true},
      {"[[:alpha:][:digit:]]", "Q", true}, {"[[:alpha:][:digit:]]", "7", true},
      {"[[:alpha:][:digit:]]", "-", false}, {"[[:alnum:]_]*", "_a", true},
      {"[[:upper:]]", "a", false},         {"[[:lower:]]", "a", true},
      {"[[:xdigit:]]", "F", true},         {"[[:xdigit:]]", "g", false},
      {"[[:blank:]]", "\t", true},         {"[[:blank:]]", "\t\t", false},
      {"[[:punct:]]", "~", true},          {"[[:punct:]]", "a", false},
      {"[[:graph:]]", " ", false},         {"[[:print:]]", " ", true},
      {"[[:space:]]", "\r", true},         {"[[:space:]]", "\v", false},
      {"[[:cntrl:]]", "\x7f", true},       {"[[:alpha:]]", "\xc3", false},
      {"[[:alpha:]]", "\xc3\xa9", false},
      // "/" is no member of any class.
      {"a[[:punct:]]b", "a/b", false},     {"a[![:alpha:]]b", "a/b", false},
      // After a class, "-" is a member, not the start of a range.
      {"[[:digit:]-z]x", "-x", true},      {"[[:digit:]-z]x", "zx", true},
      {"[[:digit:]-z]x", "ax", false},
      // A "[:" without its ":]" is a "[" and a ":".
      {"[[:digit]x", "dx", true},          {"[[:digit]x", "[x", true},
      {"[[:digit]x", "1x", false},         {"[[:]x", ":x", true},
      {"[[:]x", "]x", false},              {"[\\[:digit:]]x", "[x", false},
      {"[\\[:digit:]]x", "[]x", true},
      // A class name git does not know matches nothing at all.
      {"[[:foo:]]x", "fx", false},         {"[[:foo:]]x", "[[:foo:]]x", false},
      {"*[[:digits:]]", "a1", false},      {"[[::]]", ":", false},
      {"[![:foo:]]", "a", false},
      // Members git reads literally.
      {"[]-a]x", "^x", true},              {"[]-a]x", "bx", false},
      {"[a\\]]x", "]x", true},           {"[a-c-e]x", "-x", true},
      {"[a-c-e]x", "dx", false},           {"[--a]", "0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.glob, c.path), c.match) << c.glob << " vs " << c.path;
}

TEST(Glob, CaseInsensitive) {
  for (const char* glob : {"**/*.PDF", "[A-C]x", "ABC"}) {
    auto c = compile_glob(glob, GlobOptions{true});
    ASSERT_TRUE(c);
    GlobSetBuilder b;
    b.add(*c);
    auto set = b.build();
    EXPECT_TRUE(set->is_match(std::string(glob) == "**/*.PDF" ? "d/x.pdf" : std::string(glob) == "ABC" ? "abc" : "bx"))
        << glob;
  }
}

TEST(Glob, SetReportsAllMatchesAscending) {
  GlobSetBuilder b;
  for (const char* g : {"**/*.c", "src/**", "**/main.c", "src/main.c", "s?c/*", "**/*in.c", "*"})
    b.add(*compile_glob(g));
  auto set = b.build();
  ASSERT_TRUE(set);
  std::vector<std::size_t> hits;
  set->matches_into("src/main.c", hits);
  EXPECT_EQ(hits, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  set->matches_into("main.c", hits);
  EXPECT_EQ(hits, (std::vector<std::size_t>{0, 2, 5, 6}));
}

TEST(Glob, ErrorKinds) {
  struct Case { const char* glob; const char* text; };
  const Case cases[] = {
      {"[abc", "unclosed character class; missing ']'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {"a}", "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a,b", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"{a,{b}}", "nested alternate groups are not allowed"},
      {"abc\\", "dangling '\\'"},
  };
  for (const auto& c : cases) {
    auto r = compile_glob(c.glob);
    ASSERT_FALSE(r) << c.glob;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // A glob too large for the engine fails with the engine's own text.
  auto big = compile_glob(std::string(400'000, '?'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, GlobErrorKind::Kind::Regex);
  EXPECT_FALSE(big.error().to_string().empty());
}
