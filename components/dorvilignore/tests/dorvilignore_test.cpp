#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "dorvilignore/dorvilignore.hpp"
#include "dorvilignore/remote_url.hpp"
#include "test_support.hpp"

using namespace dorvilignore;
using namespace ignore_test;

namespace {

std::set<std::string> walk_files(const ignore::WalkConfig& config, const fs::path& root) {
  std::set<std::string> out;
  ignore::Walk walk = config.build();
  while (auto item = walk.next()) {
    if (auto* e = std::get_if<ignore::WalkEntry>(&*item); e && !e->is_dir())
      out.insert(e->path().lexically_relative(root).string());
  }
  return out;
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.insert(l);
  return out;
}

}  // namespace

TEST(DefaultList, ByteExactAndMatching) {
  EXPECT_EQ(DEFAULT_IGNORE_LIST.size(), 983u);
  EXPECT_EQ(std::count(DEFAULT_IGNORE_LIST.begin(), DEFAULT_IGNORE_LIST.end(), '\n'), 124);
  EXPECT_EQ(DEFAULT_IGNORE_LIST.find('\r'), std::string_view::npos);
  EXPECT_TRUE(DEFAULT_IGNORE_LIST.ends_with(".dorvil/keys\n"));
  auto m = default_ignore_matcher("/r");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->len(), 124u);
  struct Case { const char* path; bool dir; bool ignored; };
  const Case cases[] = {
      {"/r/a/b/package-lock.json", false, true}, {"/r/.env.local", false, true},
      {"/r/x/node_modules", true, true},         {"/r/x/node_modules", false, false},
      {"/r/x.tar.gz", false, true},              {"/r/.dorvil/keys", false, true},
      {"/r/sub/.dorvil/keys", false, false},     {"/r/doc.PDF", false, false},
      {"/r/doc.pdf", false, true},               {"/r/src/main.rs", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(m->match_path(c.path, c.dir).is_ignore(), c.ignored) << c.path;
}

TEST(WalkRepository, Configuration) {
  TempDir t;
  auto plain = walk_repository(t.path().string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ignore_settings.explicit_ignores.size(), 1u);
  EXPECT_FALSE(plain->ignore_settings.repository_overrides);
  EXPECT_EQ(plain->max_file_size, 2097152u);
  EXPECT_FALSE(plain->ignore_settings.options.hidden);
  EXPECT_FALSE(plain->ignore_settings.options.require_git);
  EXPECT_EQ(plain->ignore_settings.custom_ignore_filenames,
            (std::vector<std::string>{".dorvilindexingignore", ".dorvilignore"}));

  write_file(t / "legacy", "ok\n[bad\n");
  auto with_legacy = walk_repository(t.path().string(), (t / "nope").string(), std::nullopt);
  ASSERT_TRUE(with_legacy);
  EXPECT_EQ(with_legacy->ignore_settings.explicit_ignores.size(), 2u);
  auto bad_legacy = walk_repository(t.path().string(), (t / "legacy").string(), std::nullopt);
  ASSERT_TRUE(bad_legacy);
  EXPECT_EQ(bad_legacy->ignore_settings.explicit_ignores[1].len(), 1u);

  auto missing_json = walk_repository(t.path().string(), std::nullopt, (t / "missing.json").string());
  ASSERT_FALSE(missing_json);
  EXPECT_NE(missing_json.error().text.find("missing.json"), std::string::npos);
  write_file(t / "latin1.json", "[\xe9]");
  auto bad_text = walk_repository(t.path().string(), std::nullopt, (t / "latin1.json").string());
  ASSERT_FALSE(bad_text);
  EXPECT_NE(bad_text.error().text.find("valid UTF-8"), std::string::npos);
}

TEST(WalkRepository, ProductLayersOnATree) {
  TempDir t;
  const fs::path w = t / "ws";
  write_file(w / "a.py", "x");
  write_file(w / "b.py", "x");
  write_file(w / ".dorvilindexingignore", "*.py\n!c.md\n");
  write_file(w / ".dorvilignore", "!a.py\n*.md\n");
  write_file(w / "c.md", "x");
  write_file(w / ".hidden.txt", "x");
  write_file(w / "node_modules" / "m.js", "x");
  write_file(w / "exact", std::string(2097152, 'x'));
  write_file(w / "over", std::string(2097153, 'x'));
  auto config = walk_repository(w.string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(config);
  EXPECT_EQ(walk_files(*config, w),
            (std::set<std::string>{"a.py", ".dorvilindexingignore", ".dorvilignore", ".hidden.txt", "exact"}));
}

// The product walk is a subset of git's view; every file it leaves out is
// either over 2 MiB or matched by the built-in list as git reads it.
TEST(WalkRepository, SubsetOfGitView) {
  TempDir t;
  const fs::path w = t / "repo";
  ASSERT_EQ(std::system(("git init -q " + shell_quote(w.string())).c_str()), 0);
  for (const char* f : {"src/main.c", "src/lib.so", "yarn.lock", "docs/x.pdf", "node_modules/p/i.js", ".env",
                        "a/.cache/c", ".dorvil/keys", "deep/.dorvil/keys", "pics/p.PNG", "pics/q.png", "README.md"})
    write_file(w / f, "x");
  write_file(w / "big.bin2", std::string(2097153, 'x'));
  write_file(w / ".gitignore", "*.tmp\n");
  write_file(t / "builtin", std::string(DEFAULT_IGNORE_LIST));
  const std::string env = isolated_git_env(t.path());
  auto git_files = lines_of(run("cd " + shell_quote(w.string()) + " && " + env + "git ls-files -co --exclude-standard",
                                t.path()));
  auto config = walk_repository(w.string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(config);
  auto ours = walk_files(*config, w);
  for (const auto& f : ours) EXPECT_TRUE(git_files.count(f) || f.starts_with(".git/")) << f;
  for (const auto& f : git_files) {
    if (ours.count(f)) continue;
    if (fs::file_size(w / f) > 2097152) continue;
    int status = 0;
    run("cd " + shell_quote(w.string()) + " && " + env + "git -c core.excludesFile=" +
            shell_quote((t / "builtin").string()) + " check-ignore -q --no-index " + shell_quote(f),
        t.path(), &status);
    EXPECT_EQ(status, 0) << f << " left out but not matched by the built-in list";
  }
  EXPECT_TRUE(ours.count("deep/.dorvil/keys"));
  EXPECT_FALSE(ours.count("big.bin2"));
}

TEST(Lists, LoadErrors) {
  struct Case { const char* json; const char* error_part; };
  const Case cases[] = {
      {R"([{"url":"https://h/o/r","patterns":[],"type":"allow"}])", "invalid blocklist type: allow"},
      {R"([{"url":"https://h/o/r","patterns":[{"id":1,"pattern":"!x"}],"type":"BLOCK"}])",
       "negated patterns are not supported in allow/blocklists"},
      {R"([{"url":"owner/repo","patterns":[],"type":"BLOCK"}])", "missing host"},
      {R"([{"url":"https://h/o/r","patterns":[{"id":"1","pattern":"x"}],"type":"BLOCK"}])", "expected u32"},
      {R"([{"url":"https://h/o/r","patterns":[{"id":-1,"pattern":"x"}],"type":"BLOCK"}])", "expected u32"},
      {R"([{"url":"https://h/o/r","patterns":[{"id":4294967296,"pattern":"x"}],"type":"BLOCK"}])", "expected u32"},
      {R"([{"url":"https://h/o/r","url":"https://h/o/r","patterns":[],"type":"BLOCK"}])", "duplicate field `url`"},
      {R"([{"url":"https://h/o/r","type":"BLOCK"}])", "missing field `patterns`"},
      {R"([["https://h/o/r",[]]])", "struct Repository with 3 elements"},
      {R"([["https://h/o/r",[[1]],"BLOCK"]])", "struct Pattern with 2 elements"},
      {R"({"url":"x"})", "expected a sequence"},
      {R"([1,)", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = load_lists(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().text.find(c.error_part), std::string::npos) << c.json << " gave " << r.error().text;
  }
  auto ok = load_lists(R"([["https://h/o/r.git",[[7,"  src/** "],{"id":8,"pattern":"  ","extra":1}],"ALLOW"],
                         {"url":"git@h:o/r.git","patterns":[{"id":9,"pattern":"src/secret/**"}],"type":"BLOCK"}])");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE((*ok)->has_allow_patterns);
  EXPECT_EQ((*ok)->patterns.at("h:o/r"), (std::vector<std::string>{"src/**", "!src/secret/**"}));
}

TEST(Lists, RepositoryKeys) {
  struct Case { const char* url; const char* key; };
  const Case cases[] = {
      {"https://github.example/O/R.git", "github.example:O/R"},
      {"https://user:secret@h.example:8443/O/R", "h.example:O/R"},
      {"ssh://git@h.example:22/O/R.git", "h.example:O/R"},
      {"user@h.example:O/R.git", "h.example:O/R"},
      {"https://h.example/O/*", "h.example:O/*"},
      {"git@h.example:O/*", "h.example:O/*"},
      {"*/R", "*:*/R"},
      {"*/O/*", "*:O/*"},
      {"*", "*"},
      {"https://user:pw@h.example/O/*", "<redacted>@h.example:O/*"},
  };
  for (const auto& c : cases) {
    auto k = normalize_url(c.url);
    ASSERT_TRUE(k) << c.url;
    EXPECT_EQ(*k, c.key) << c.url;
  }
  EXPECT_EQ(normalize_url("host/owner/repo").error().text, "missing host");
  EXPECT_FALSE(normalize_url("https://h/\xff"));
}

TEST(Lists, RepositoryMatchersInAWalk) {
  TempDir t;
  const fs::path w = t / "repo";
  ASSERT_EQ(std::system(("git init -q " + shell_quote(w.string())).c_str()), 0);
  const std::string env = isolated_git_env(t.path());
  ASSERT_EQ(std::system(("cd " + shell_quote(w.string()) + " && " + env +
                         "git remote add origin https://h.example/o/r.git && " + env +
                         "git remote add other https://h.example/o/other.git").c_str()), 0);
  for (const char* f : {"src/a.c", "src/secret/k", "README", "lib/b.c"}) write_file(w / f, "x");
  write_file(t / "lists.json", R"([
    {"url":"https://h.example/o/r","type":"ALLOW","patterns":[{"id":1,"pattern":"src/**"}]},
    {"url":"https://h.example/o/r","type":"BLOCK","patterns":[{"id":2,"pattern":"src/secret/**"}]},
    {"url":"https://elsewhere/x/y","type":"ALLOW","patterns":[{"id":3,"pattern":"*"}]}
  ])");
  EnvGuard home("HOME"), nosystem("GIT_CONFIG_NOSYSTEM");
  home.set(t.path().string());
  nosystem.set("1");
  auto config = walk_repository(w.string(), std::nullopt, (t / "lists.json").string());
  ASSERT_TRUE(config) << config.error().text;
  auto files = walk_files(*config, w);
  std::erase_if(files, [](const std::string& f) { return f.starts_with(".git/"); });
  EXPECT_EQ(files, (std::set<std::string>{"src/a.c"}));

  const auto& builder = static_cast<const DorvilOverridesBuilder&>(*config->ignore_settings.repository_overrides);
  EXPECT_NE(builder.debug_text().find("has_allow_patterns: true"), std::string::npos);

  // A repository that no entry names gets "!**" while allow entries exist.
  write_file(t / "other.json", R"([{"url":"https://elsewhere/x/y","type":"ALLOW","patterns":[]}])");
  auto other = walk_repository(w.string(), std::nullopt, (t / "other.json").string());
  ASSERT_TRUE(other);
  auto none = walk_files(*other, w);
  std::erase_if(none, [](const std::string& f) { return f.starts_with(".git/"); });
  EXPECT_TRUE(none.empty());

  // An unreadable configuration gives the empty matcher: nothing restricted.
  fs::remove(w / ".git" / "config");
  auto m = builder.build(w, w / ".git");
  EXPECT_TRUE(m.is_empty());
}
