#include "tolmek_util/markdown.hpp"

#include <cstring>
#include <regex>

#include "test_support.hpp"
#include "base/white_space.hpp"
#include "tolmek_util/rules.hpp"

namespace tolmek_util::markdown {
namespace {

using namespace tolmek_test;

// Link destinations as the `cmark` program prints them in its XML form.
std::vector<std::string> cmark_links(const std::string& text) {
  TempDir dir;
  write_file(dir / "in.md", text);
  const std::string xml = sh(dir.path(), "cmark --to xml in.md");
  std::vector<std::string> out;
  static const std::regex link(R"re(<link destination="([^"]*)")re");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), link); it != std::sregex_iterator(); ++it) {
    std::string d = (*it)[1];
    for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
      for (std::size_t p; (p = d.find(from)) != std::string::npos;) d.replace(p, std::strlen(from), to);
    }
    out.push_back(d);
  }
  return out;
}

TEST(RulesLinks, DestinationsEqualCmark) {
  const std::vector<std::string> fixtures = {
      "[inline](rules/style.md \"title\") and [other](../docs/a.md)",
      "[ref][r] [collapsed][] [r]\n\n[r]: ref.md\n[collapsed]: <col lapsed.md>\n",
      "<https://example.com/x.md?a&b> <mailto:a@b.c> <me@example.com>",
      "![image](pic.md) ![alt with [a link](inner.md)](pic2.md)",
      "`[code](code.md)` and\n\n    [block](block.md)\n",
      "[entity](a&amp;b&#46;md) [escape](a\\_b\\(c\\).md) [pct](a%20b.md)",
      "<a href=\"html.md\">raw html</a> [[nested](n.md)] [x]( spaced.md )",
  };
  for (const auto& text : fixtures) EXPECT_EQ(link_destinations(text), cmark_links(text)) << text;
  EXPECT_EQ(link_destinations(fixtures[3]), std::vector<std::string>{"inner.md"});
}

TEST(RulesLinks, ResolveTable) {
  struct Case {
    std::string base, destination;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {".dorvil", "rules/style.md", ".dorvil/rules/style.md"},
      {".dorvil", "../docs/a.md", "docs/a.md"},
      {".dorvil", "../../a.md", std::nullopt},
      {".dorvil", "/abs/x.md", std::nullopt},
      {".dorvil", "https://example.com/x.md", std::nullopt},
      {".dorvil", "file:x.md", std::nullopt},
      {".dorvil", "x.md#part", std::nullopt},
      {".dorvil", "x.md?q=1", std::nullopt},
      {".dorvil", "X.MD", std::nullopt},
      {".dorvil", "notes.txt", std::nullopt},
      {".dorvil", ".md", std::nullopt},
      {".dorvil", "./a//b/../c.mdc", ".dorvil/a/c.mdc"},
      {"", "a.md", "a.md"},
      {"", "../a.md", std::nullopt},
      {"x/y", "../../z.md", "z.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_rule_link(c.base, c.destination), c.target) << c.destination;
}

TEST(RulesLinks, FrontMatter) {
  using Split = std::pair<std::string, std::string>;
  EXPECT_EQ(split_front_matter("---\nglobs: a\n---\nrule text"), Split("globs: a", "rule text"));
  EXPECT_EQ(split_front_matter("  ---\r\nk: v\r\n---\r\n\n body \n"), Split("k: v", "body"));
  EXPECT_EQ(split_front_matter("---\nonly: front\n---"), std::nullopt);  // no line break after the close
  EXPECT_EQ(split_front_matter("text\n---\na\n---\nb"), std::nullopt);
}

class RulesWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = dir / "repo";
    write_file(repo / ".dorvil/TOLMEK.md",
               "root rules [self](TOLMEK.md) [style](rules/style.md) [docs](../docs/a.md) [up](../../up.md)\n"
               "[abs](/abs.md) [url](https://example.com/x.md) [frag](rules/style.md#x) [caps](rules/CAPS.MD)\n"
               "![img](rules/img.md) `[code](rules/code.md)` [mdc](rules/front.mdc) [only](rules/only.mdc)\n"
               "[md](rules/front.md) [empty](rules/empty.md) [missing](rules/missing.md) [docs again](../docs/a.md)\n");
    write_file(repo / ".dorvil/rules/style.md", "style [back](../TOLMEK.md) [deep](deep/deep.md)");
    write_file(repo / ".dorvil/rules/deep/deep.md", "deep");
    write_file(repo / "docs/a.md", "docs a");
    write_file(repo / "up.md", "never");
    for (auto name : {"img.md", "code.md", "CAPS.MD"}) write_file(repo / ".dorvil/rules" / name, "never");
    write_file(repo / ".dorvil/rules/front.mdc", "---\nglobs: x\n---\nmdc body");
    write_file(repo / ".dorvil/rules/front.md", "---\nglobs: x\n---\nmd body");
    write_file(repo / ".dorvil/rules/only.mdc", "---\nglobs: only\n---\n");
    write_file(repo / ".dorvil/rules/empty.md", " \n\n");
  }

  std::vector<std::string> walk(const std::string& start, std::optional<std::string> revision = {}) {
    cat_file::BlobLoader loader(repo);
    RulesContext context{.rules = {}, .loader = loader, .visited = {}, .revision = std::move(revision)};
    run([&]() -> base::rt::Task<void> {
      auto op = parse_rules_file(start, context);
      co_await std::move(op);
      auto stop = loader.shutdown();
      co_await std::move(stop);
    });
    return context.rules;
  }

  TempDir dir;
  fs::path repo;
};

TEST_F(RulesWalk, DepthFirstOncePerFile) {
  const std::vector<std::string> expected = {
      std::string(base::trim_white_space(
          "root rules [self](TOLMEK.md) [style](rules/style.md) [docs](../docs/a.md) [up](../../up.md)\n"
          "[abs](/abs.md) [url](https://example.com/x.md) [frag](rules/style.md#x) [caps](rules/CAPS.MD)\n"
          "![img](rules/img.md) `[code](rules/code.md)` [mdc](rules/front.mdc) [only](rules/only.mdc)\n"
          "[md](rules/front.md) [empty](rules/empty.md) [missing](rules/missing.md) [docs again](../docs/a.md)\n")),
      "style [back](../TOLMEK.md) [deep](deep/deep.md)",
      "deep",
      "docs a",
      "mdc body",
      "---\nglobs: only\n---",
      "---\nglobs: x\n---\nmd body",
  };
  EXPECT_EQ(walk(".dorvil/TOLMEK.md"), expected);

  // The same files at a revision, while the working tree has moved on.
  sh(repo, "git init -q -b main && git add -A && git commit -qm rules");
  write_file(repo / ".dorvil/rules/deep/deep.md", "changed since");
  auto at_head = walk(".dorvil/TOLMEK.md", "HEAD");
  EXPECT_EQ(at_head, expected);
  EXPECT_EQ(walk(".dorvil/TOLMEK.md")[2], "changed since");
}

TEST_F(RulesWalk, LinksOutOfTheRepositoryOrToFifosAddNothing) {
  TempDir outside;
  write_file(outside / "secret.md", "ssh key");
  fs::create_symlink(outside / "secret.md", repo / ".dorvil/rules/leak.md");
  ASSERT_EQ(::mkfifo((repo / ".dorvil/rules/pipe.md").c_str(), 0644), 0);
  write_file(repo / "start.md", "start [leak](.dorvil/rules/leak.md) [pipe](.dorvil/rules/pipe.md) [deep](.dorvil/rules/deep/deep.md)");
  fs::create_symlink(outside / "secret.md", repo / "linked-start.md");
  EXPECT_EQ(walk("start.md"), (std::vector<std::string>{
                                  "start [leak](.dorvil/rules/leak.md) [pipe](.dorvil/rules/pipe.md) "
                                  "[deep](.dorvil/rules/deep/deep.md)",
                                  "deep"}));
  EXPECT_EQ(walk("linked-start.md"), std::vector<std::string>{});
  EXPECT_EQ(walk("missing.md"), std::vector<std::string>{});
  EXPECT_EQ(walk(std::string("bad\xFF.md")), std::vector<std::string>{});
}

TEST_F(RulesWalk, RulesLookup) {
  write_file(repo / "a/.dorvil/TOLMEK.md", "a rules");
  write_file(repo / "a/b/.dorvil/TOLMEK.md", "a/b rules [shared](../../../docs/a.md)");
  const std::vector<std::string> files = {"a/b/c.ts", "a/b/d.ts", "/abs/e.ts", "top.ts"};
  EXPECT_EQ(rules_candidates(files),
            (std::vector<std::string>{".dorvil/TOLMEK.md", "a/.dorvil/TOLMEK.md", "a/b/.dorvil/TOLMEK.md",
                                      "a/.dorvil/TOLMEK.md", "a/b/.dorvil/TOLMEK.md"}));
  EXPECT_EQ(rules_candidates({}), std::vector<std::string>{".dorvil/TOLMEK.md"});

  auto rules = run([&] { return get_tolmek_rules(repo, files, std::nullopt); }).value();
  // The root walk's seven, then a's and a/b's; docs/a.md was taken up by the root walk.
  ASSERT_EQ(rules.size(), 9u);
  EXPECT_EQ(rules[0].substr(0, 10), "root rules");
  EXPECT_EQ((std::vector<std::string>(rules.end() - 2, rules.end())),
            (std::vector<std::string>{"a rules", "a/b rules [shared](../../../docs/a.md)"}));
}

}  // namespace
}  // namespace tolmek_util::markdown
