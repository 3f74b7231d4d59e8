// The git configuration reader against `git config` on the same files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "dorvilignore/git_config.hpp"
#include "dorvilignore/lists.hpp"
#include "test_support.hpp"
#include "test_support/config_includes.hpp"

using namespace dorvilignore;
using namespace ignore_test;

TEST(GitConfig, RemoteUrlsAgreeWithGit) {
  TempDir t;
  const fs::path repo = t / "repo";
  ASSERT_EQ(std::system(("git init -q " + shell_quote(repo.string())).c_str()), 0);
  write_file(t / "home" / ".gitconfig", "[remote \"global\"]\n\turl = https://g.example/o/global\n");
  write_file(repo / ".git" / "inc.cfg", "[remote \"inc\"]\n  url = \"https://h.example/o/inc\" ; note\n");
  write_file(repo / ".git" / "cond.cfg", "[Remote \"cond\"]\nURL = git@h.example:o/cond.git\n");
  write_file(repo / ".git" / "never.cfg", "[remote \"never\"]\nurl = https://h.example/o/never\n");
  std::string config = read_file(repo / ".git" / "config");
  config += "[remote \"origin\"]\n\turl = https://h.example/o/first\n\turl = https://h.example/o/\\\n"
            "last # comment\n[include]\n\tpath = inc.cfg\n[includeIf \"gitdir:" +
            (repo / ".git").string() + "\"]\n\tpath = cond.cfg\n[includeIf \"gitdir:/elsewhere/\"]\n"
            "\tpath = never.cfg\n[extensions]\n\tworktreeConfig\n";
  write_file(repo / ".git" / "config", config);
  write_file(repo / ".git" / "config.worktree", "[remote \"wt\"]\n\turl = https://h.example/o/wt\n");

  EnvGuard home("HOME"), xdg("XDG_CONFIG_HOME"), nosystem("GIT_CONFIG_NOSYSTEM"), count("GIT_CONFIG_COUNT"),
      key("GIT_CONFIG_KEY_0"), value("GIT_CONFIG_VALUE_0");
  home.set((t / "home").string());
  xdg.set((t / "xdg").string());
  nosystem.set("1");
  count.set("1");
  key.set("remote.env.url");
  value.set("https://h.example/o/env");
  std::string git = run("cd " + shell_quote(repo.string()) +
                            " && git config --get-regexp '^remote\\..*\\.url$'",
                        t.path());
  auto config_ours = assemble_repository_config(repo / ".git");
  count.unset();
  ASSERT_TRUE(config_ours) << config_ours.error().text;
  std::string ours;
  for (const auto& s : config_ours->sections) {
    if (s.name != "remote") continue;
    for (const auto& [k, v] : s.entries)
      if (k == "url") ours += "remote." + s.subsection.value_or("") + ".url " + v.value_or("") + "\n";
  }
  EXPECT_EQ(ours, git);
  for (const char* name : {"global", "origin", "inc", "cond", "env"})
    EXPECT_NE(ours.find(std::string("remote.") + name + ".url"), std::string::npos) << name;
  EXPECT_EQ(ours.find("remote.never"), std::string::npos);

  // The first remote that matches anything decides.
  auto lists = load_lists(R"([{"url":"https://h.example/o/last","type":"BLOCK","patterns":[{"id":1,"pattern":"a"}]},
                             {"url":"https://g.example/o/*","type":"BLOCK","patterns":[{"id":2,"pattern":"b"}]}])");
  ASSERT_TRUE(lists);
  const auto* lines = (*lists)->find_remote_patterns(*config_ours);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<std::string>{"!b"});
}

TEST(GitConfig, IncludeDepthAndBadFiles) {
  TempDir t;
  write_file(t / "loop.cfg", "[include]\n\tpath = loop.cfg\n");
  auto looped = read_git_config_file(t / "loop.cfg", std::nullopt, true);
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().text.find("include depth"), std::string::npos);
  write_file(t / "bad.cfg", "[remote \"x\"\n");
  EXPECT_FALSE(read_git_config_file(t / "bad.cfg", std::nullopt, true));
  EXPECT_FALSE(read_git_config_file(t / "missing.cfg", std::nullopt, true));
  // Includes naming a FIFO or an endless device are passed over like missing
  // ones: no wait for a writer, no read without end.
  ASSERT_EQ(::mkfifo((t / "pipe.cfg").c_str(), 0600), 0);
  write_file(t / "odd.cfg", "[include]\n\tpath = pipe.cfg\n[include]\n\tpath = /dev/zero\n[remote \"o\"]\n\turl = u\n");
  auto odd = read_git_config_file(t / "odd.cfg", std::nullopt, true);
  ASSERT_TRUE(odd) << odd.error().text;
  ASSERT_FALSE(odd->sections.empty());
  EXPECT_EQ(odd->sections.back().name, "remote");
  EXPECT_FALSE(read_git_config_file(t / "pipe.cfg", std::nullopt, true));
  EXPECT_TRUE(config_bool(std::nullopt));
  EXPECT_TRUE(config_bool("Yes"));
  EXPECT_FALSE(config_bool("2"));
}

// Includes nested to git's depth and past it, against `git config` on the
// same files: git reads a chain of ten, refuses an eleventh that exists (a
// FIFO there is not opened) and a loop, and passes over an eleventh that is
// missing.
TEST(GitConfig, IncludeDepthAsGitCountsIt) {
  for (const auto& c : varno::testing::include_chains()) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path repo = t / "repo";
    ASSERT_EQ(std::system(("git init -q " + shell_quote(repo.string())).c_str()), 0);
    const fs::path git_dir = repo / ".git";
    ASSERT_TRUE(varno::testing::write_include_chain(git_dir, c));
    write_file(git_dir / "config", read_file(git_dir / "config") + "[include]\n\tpath = inc1\n");

    int status = 0;
    const std::string git = run(isolated_git_env(t / "home") + "git -C " + shell_quote(repo.string()) +
                                    " config last.k 2>" + shell_quote((t / "err").string()),
                                t.path(), &status);
    const bool git_refuses = read_file(t / "err").find("exceeded maximum include depth") != std::string::npos;
    EXPECT_EQ(git_refuses, status != 0) << read_file(t / "err");

    EnvGuard home("HOME"), xdg("XDG_CONFIG_HOME"), nosystem("GIT_CONFIG_NOSYSTEM");
    home.set((t / "home").string());
    xdg.set((t / "home" / ".config").string());
    nosystem.set("1");
    auto ours = assemble_repository_config(git_dir);
    ASSERT_EQ(!ours, git_refuses) << (ours ? std::string("read") : ours.error().text);
    if (!ours) {
      EXPECT_NE(ours.error().text.find("exceeded maximum include depth (10) while including"), std::string::npos)
          << ours.error().text;
      continue;
    }
    auto last = ours->last("last", "k");
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(**last + "\n", git);
  }
}

TEST(GitConfig, RawModeKeepsSpellingAndIgnoresIncludes) {
  const std::string text = "[Core]\n\tIgnoreCase = true\n[Branch.Main]\n\tRemote = o\n[include]\n\tpath = /x\n";
  auto raw = parse_git_config_raw(text);
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->sections.size(), 3u);
  EXPECT_EQ(raw->sections[0].name, "Core");
  EXPECT_EQ(raw->sections[0].entries[0].first, "IgnoreCase");
  EXPECT_EQ(raw->sections[1].name, "Branch");
  EXPECT_EQ(raw->sections[1].subsection, std::optional<std::string>("Main"));
  EXPECT_EQ(raw->sections[1].entries[0].first, "Remote");
  EXPECT_EQ(raw->sections[2].name, "include");
  auto folded = parse_git_config(text, "/nowhere/config", std::nullopt, false);
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->sections[0].name, "core");
  EXPECT_EQ(folded->sections[1].subsection, std::optional<std::string>("main"));
  EXPECT_FALSE(parse_git_config_raw("[core]\n\tk = a\\qb\n").has_value());
}
