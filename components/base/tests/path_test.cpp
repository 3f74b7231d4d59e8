#include "base/path.hpp"

#include <gtest/gtest.h>

namespace {

namespace p = base::path;

TEST(Path, ComponentsCollapseSeparatorsAndInnerDots) {
  auto texts = [](std::string_view path) {
    std::vector<std::string> out;
    for (auto c : p::components(path)) out.emplace_back(c.text);
    return out;
  };
  EXPECT_EQ(texts("/w//a/./b/"), (std::vector<std::string>{"/", "w", "a", "b"}));
  EXPECT_EQ(texts("./a/../b"), (std::vector<std::string>{".", "a", "..", "b"}));
  EXPECT_EQ(texts(""), std::vector<std::string>{});
  EXPECT_EQ(p::components("./a")[0].kind, p::ComponentKind::CurDir);
  EXPECT_EQ(p::components("a/..")[1].kind, p::ComponentKind::ParentDir);
}

TEST(Path, PrefixesAreWholeComponents) {
  EXPECT_TRUE(p::starts_with("/w/sub/x", "/w/sub"));
  EXPECT_FALSE(p::starts_with("/w/sub", "/w/s"));
  EXPECT_TRUE(p::starts_with("/w//./sub", "/w/"));
  EXPECT_FALSE(p::starts_with("w/sub", "/w"));
  EXPECT_EQ(p::strip_prefix("/w//sub/./x", "/w"), "sub/x");
  EXPECT_EQ(p::strip_prefix("/w", "/w/"), "");
  EXPECT_EQ(p::strip_prefix("/ws", "/w"), std::nullopt);
  EXPECT_TRUE(p::equal("/a//b/", "/a/b"));
  EXPECT_FALSE(p::equal("/a/b", "a/b"));
}

TEST(Path, JoinParentAndLastComponent) {
  EXPECT_EQ(p::join("/w", ""), "/w/");
  EXPECT_EQ(p::join("/w/", "a"), "/w/a");
  EXPECT_EQ(p::join("", "a"), "a");
  EXPECT_EQ(p::join("/w", "/etc"), "/etc");
  EXPECT_EQ(p::parent("a/b"), "a");
  EXPECT_EQ(p::parent("a"), "");
  EXPECT_EQ(p::parent("/a"), "/");
  EXPECT_EQ(p::parent(""), std::nullopt);
  EXPECT_EQ(p::parent("/"), std::nullopt);
  EXPECT_EQ(p::last_component("a/b/")->text, "b");
  EXPECT_EQ(p::last_component(""), std::nullopt);
  EXPECT_EQ(p::last_component("a/..")->kind, p::ComponentKind::ParentDir);
  EXPECT_EQ(p::display("a\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace
