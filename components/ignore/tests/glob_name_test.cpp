// Globs that match within the last name ("**/" and a pattern that cannot
// match "/") are matched against that name alone; the answers must be those
// of the glob's whole regular expression over the whole path.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "ignore/glob.hpp"

using namespace ignore;

namespace {

bool whole_path_match(const CompiledGlob& c, const std::string& path) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_dot_nl(true);
  RE2 re(c.regex, o);
  EXPECT_TRUE(re.ok()) << c.glob;
  return RE2::FullMatch(path, re);
}

TEST(GlobName, LastNameMatchesAsTheWholePath) {
  const std::vector<std::string> names{
      ".env*", "*.min.*", "a?c", "[ab]*", "{x,y*}", "*[!.]z", "\\*x", "*", "?*", "{,a}", "[[:digit:]]*", "**",
      "a/*.c", "{a,b/c}", "*/x", "x/**"};
  const std::vector<std::string> paths{
      "", "a", "abc", "x/abc", "d/d/d/abc", ".env", ".env.local", "w/.env.x", ".env/f", "a.min.js", "q/a.min",
      "x", "yy", "p/yz", "p/.z", "az", "*x", "d/*x", "1a", "d/9", "a/b.c", "b/c", "a/", "/", "//", "d//a",
      "\n/abc", "a\nb/x", "x/y/z"};
  int by_name = 0;
  for (const std::string& name : names) {
    auto c = compile_glob("**/" + name);
    ASSERT_TRUE(c) << name;
    by_name += c->shape == CompiledGlob::Shape::BaseRegex;
    GlobSetBuilder b;
    b.add(*c);
    auto set = b.build();
    ASSERT_TRUE(set) << name;
    for (const std::string& path : paths)
      EXPECT_EQ(set->is_match(path), whole_path_match(*c, path)) << "**/" << name << " vs " << path;
  }
  EXPECT_GE(by_name, 8);  // the cases above do reach the name-only match
}

}  // namespace
