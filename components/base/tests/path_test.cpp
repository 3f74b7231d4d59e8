#include "base/path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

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


// The component-wise answers, spelled out: the text shortcuts for plain
// paths must give the same for every path.
std::optional<std::string> parent_by_components(std::string_view path) {
  auto parts = p::components(path);
  if (parts.empty() || (parts.size() == 1 && parts[0].kind == p::ComponentKind::RootDir)) return std::nullopt;
  parts.pop_back();
  return p::from_components(parts);
}

std::optional<std::string> strip_by_components(std::string_view path, std::string_view prefix) {
  const auto parts = p::components(path);
  const auto pre = p::components(prefix);
  if (pre.size() > parts.size() || !std::equal(pre.begin(), pre.end(), parts.begin())) return std::nullopt;
  return p::from_components(parts, pre.size());
}

// Every text of up to `n` characters from "a", "." and "/".
std::vector<std::string> all_texts(std::size_t n) {
  std::vector<std::string> out{""};
  for (std::size_t begin = 0, len = 1; len <= n; ++len) {
    const std::size_t end = out.size();
    for (std::size_t i = begin; i < end; ++i)
      for (char c : {'a', '.', '/'}) out.push_back(out[i] + c);
    begin = end;
  }
  return out;
}

void expect_as_components(const std::string& path, const std::vector<std::string>& prefixes) {
  SCOPED_TRACE(path);
  ASSERT_EQ(p::parent(path), parent_by_components(path));
  if (const auto view = p::parent_in_text(path)) {
    ASSERT_EQ(std::string(*view), parent_by_components(path));
  }
  const auto parts = p::components(path);
  const auto last = p::last_component(path);
  ASSERT_EQ(last.has_value(), !parts.empty());
  if (last) {
    ASSERT_EQ(*last, parts.back());
  }
  for (const std::string& prefix : prefixes)
    ASSERT_EQ(p::strip_prefix(path, prefix), strip_by_components(path, prefix)) << prefix;
}

TEST(Path, TextShortcutsAgreeWithComponents) {
  // Every short text against every short prefix.
  const auto prefixes = all_texts(4);
  for (const std::string& path : all_texts(7)) expect_as_components(path, prefixes);
  // Long plain texts, half of them with one "//" or "/./" put anywhere (the
  // scan reads eight bytes at a time), against their own heads as prefixes.
  std::mt19937 random(7);
  const std::vector<std::string> names{"a", "ab", "..", ".a", "a.", "abcdefghi"};
  for (int round = 0; round < 20000; ++round) {
    std::string path = random() % 2 ? "/" : "";
    while (path.size() < 8 + random() % 40) {
      if (!path.empty() && path.back() != '/') path += '/';
      path += names[random() % names.size()];
    }
    if (random() % 2) {
      std::size_t slash = path.find('/', random() % path.size());
      if (slash == std::string::npos) slash = path.rfind('/');
      if (slash != std::string::npos) path.insert(slash, random() % 2 ? "/" : "/.");
    }
    std::vector<std::string> heads;
    for (std::size_t k = 1; k < path.size(); k += 1 + random() % 5) heads.push_back(path.substr(0, k));
    expect_as_components(path, heads);
  }
}

}  // namespace
