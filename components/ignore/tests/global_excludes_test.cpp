// Global excludes precedence against git, under a scratch HOME and
// XDG_CONFIG_HOME.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ignore/gitignore.hpp"
#include "ignore/global_excludes.hpp"
#include "test_support.hpp"

using namespace ignore;
using namespace ignore_test;

namespace {

// The file git takes the global excludes from, seen through which file
// reports the line "probe".
std::string git_global_source(const TempDir& scratch, const fs::path& repo) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string env = "HOME=" + shell_quote(std::getenv("HOME")) + " GIT_CONFIG_NOSYSTEM=1 ";
  env += xdg ? "XDG_CONFIG_HOME=" + shell_quote(xdg) + " " : "env -u XDG_CONFIG_HOME ";
  std::string out = run("cd " + shell_quote(repo.string()) + " && " + env +
                            "git check-ignore --no-index -v -n probe",
                        scratch.path());
  auto colon = out.find(':');
  return colon == std::string::npos ? "" : out.substr(0, colon);
}

}  // namespace

TEST(GlobalExcludes, PrecedenceAgreesWithGit) {
  TempDir scratch;
  EnvGuard home("HOME"), xdg("XDG_CONFIG_HOME");
  const fs::path h = scratch / "home", x = scratch / "xdg", repo = scratch / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("git init -q " + shell_quote(repo.string())).c_str()), 0);
  for (const fs::path& f : {h / "ex-home", x / "ex-xdg", x / "git" / "ignore", h / ".config/git/ignore",
                            h / "ex quoted"})
    write_file(f, "probe\n");

  struct Case {
    const char* name;
    std::string gitconfig;      // absent when empty
    std::string xdg_config;     // absent when empty
    bool xdg_set;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"home wins, leading ~ expanded", "[core]\n\texcludesfile = ~/ex-home\n",
       "[core]\n\texcludesFile = " + (x / "ex-xdg").string() + "\n", true, h / "ex-home"},
      {"xdg config when home has none", "[user]\n\tname = n\n",
       "[core]\n\texcludesFile = " + (x / "ex-xdg").string() + "\n", true, x / "ex-xdg"},
      {"default under XDG_CONFIG_HOME", "", "", true, x / "git" / "ignore"},
      {"default under ~/.config", "", "", false, h / ".config/git/ignore"},
      {"quoted value, CRLF", "[core]\r\n\texcludesfile = \"~/ex-home\"\r\n", "", true, h / "ex-home"},
  };
  home.set(h.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(h / ".gitconfig");
    fs::remove(x / "git" / "config");
    if (!c.gitconfig.empty()) write_file(h / ".gitconfig", c.gitconfig);
    if (!c.xdg_config.empty()) write_file(x / "git" / "config", c.xdg_config);
    if (c.xdg_set) xdg.set(x.string());
    else xdg.unset();
    auto ours = global_excludes_path();
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, c.expected);
    EXPECT_EQ(git_global_source(scratch, repo), c.expected.string());
    auto [matcher, err] = GitignoreMatcherBuilder::build_global_excludes(false);
    EXPECT_FALSE(err);
    EXPECT_TRUE(matcher.match_path("/any/where/probe", false).is_ignore());
  }
}

TEST(GlobalExcludes, SettingPattern) {
  EnvGuard home("HOME");
  home.set("/h");
  struct Case { const char* config; std::optional<std::string> value; };
  const Case cases[] = {
      {"[core]\n  excludesfile = ~/x\n", "/h/x"},
      {"[core]\nexcludesfile=~\n", "/h"},
      {"[core]\nexcludesfile = a~b\n", "a~b"},              // only a leading ~ is the home
      {"[core]\nexcludesfile = ~other/x\n", "~other/x"},
      {"# excludesfile = /c\n", std::nullopt},
      {"[core]\nexcludesfile = a b\nexcludesfile = /second\n", "/second"},
      {"[any]\nEXCLUDESFILE = /first\n[core]\nexcludesfile = /later\n", "/first"},
      {"[core]\nexcludesfile = \"/q\"\n", "/q"},
      {"[core]\nexcludesfile = /\xff\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = excludesfile_setting(c.config);
    EXPECT_EQ(v ? std::optional<std::string>(v->string()) : std::nullopt, c.value) << c.config;
  }
}

TEST(GlobalExcludes, MissingOrBadFilesAreSilent) {
  TempDir scratch;
  EnvGuard home("HOME"), xdg("XDG_CONFIG_HOME");
  home.set((scratch / "h").string());
  xdg.set("");  // empty behaves as unset
  fs::create_directories(scratch / "h" / ".config" / "git" / "ignore");  // a directory
  auto [dir_matcher, dir_err] = GitignoreMatcherBuilder::build_global_excludes(false);
  EXPECT_TRUE(dir_matcher.is_empty());
  EXPECT_FALSE(dir_err);

  write_file(scratch / "h" / ".gitconfig", "[core]\nexcludesfile = ~/ex\n");
  write_file(scratch / "h" / "ex", "good\n[bad\nAlso\n");
  auto [m, err] = GitignoreMatcherBuilder::build_global_excludes(true);
  ASSERT_TRUE(err);
  EXPECT_NE(err->to_string().find("line 2: error parsing glob '[bad'"), std::string::npos);
  EXPECT_TRUE(m.match_path("x/GOOD", false).is_ignore());
  EXPECT_TRUE(m.match_path("also", false).is_ignore());
}
