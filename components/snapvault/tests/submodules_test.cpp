#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/log_dispatch.hpp"
#include "snapvault/storage/submodules.hpp"
#include "test_support.hpp"

namespace snapvault {
namespace {

using shadow_repo::submodules::discover_submodules;
using shadow_repo::submodules::parse_gitmodules_paths;
using test::CapturingDispatcher;
using test::quote;
using test::ScratchDir;
using test::sh;
using test::trim;

TEST(Submodules, ParsingTable) {
  using V = std::vector<std::string>;
  const std::string text =
      "[submodule \"a\"]\n\tpath = a\n\tPath = ignored\n[Submodule \"b\"]\n  path=\"quoted\"  \n"
      "# path = comment\n[core]\n\tpath = outside\n[submodule \"c\"]\n\tpath = \"\n\tpath = \"\"\n\tpath\n"
      "\tpath = lib\\b/\n\tpath = a\n[sub]\n\tpath = no\n";
  const V want{"a", "quoted", "\"", "lib\\b/", "a"};
  EXPECT_EQ(parse_gitmodules_paths(text), want);
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(parse_gitmodules_paths(crlf), want);
  EXPECT_TRUE(parse_gitmodules_paths("[submodule]\npath = x\n").empty());
}

TEST(Submodules, DiscoversInitializedOnesLongestFirst) {
  ScratchDir scratch;
  const auto dir = scratch.path();
  const std::string git = "git -c user.name=t -c user.email=t@t -c protocol.file.allow=always ";
  ASSERT_EQ(sh("cd " + quote(dir.string()) + " && " + git + "init -q lib && cd lib && echo x > f && git add f && " +
               git + "commit -qm x")
                .status,
            0);
  const auto top = dir / "top";
  ASSERT_EQ(sh(git + "init -q " + quote(top.string()) + " && cd " + quote(top.string()) + " && " + git +
               "submodule add -q ../lib a 2>&1 && " + git + "submodule add -q ../lib deep/nested 2>&1 && " + git +
               "commit -qm subs && " + git + "-C a worktree add -q ../../wt-of-a 2>&1",
               true)
                .status,
            0);
  // A plain clone inside (a ".git" directory), one never cloned, one outside.
  ASSERT_EQ(sh(git + "clone -q " + quote((dir / "lib").string()) + " " + quote((top / "plain").string())).status, 0);
  std::filesystem::create_directories(top / "never");
  std::filesystem::create_directories(dir / "escape");
  ASSERT_EQ(sh(git + "clone -q " + quote((dir / "lib").string()) + " " + quote((dir / "escape/e").string())).status, 0);
  std::filesystem::create_symlink(dir / "wt-of-a", top / "linked");
  {
    std::ofstream out(top / ".gitmodules", std::ios::app);
    out << "[submodule \"p\"]\n\tpath = plain\n[submodule \"n\"]\n\tpath = never\n"
           "[submodule \"e\"]\n\tpath = ../escape/e\n[submodule \"l\"]\n\tpath = linked\n";
  }
  auto capture = std::make_shared<CapturingDispatcher>("snapvault::storage::submodules");
  base::log::DefaultGuard guard(capture);
  const auto found = discover_submodules(top);
  ASSERT_EQ(found.size(), 4u);
  std::vector<std::string> order;
  for (const auto& source : found) order.push_back(source.prefix.bytes());
  EXPECT_EQ(order, (std::vector<std::string>{"deep/nested", "linked", "plain", "a"}));
  auto rev_parse = [&](const std::string& prefix, const char* what) {
    const auto text = trim(sh("cd " + quote((top / prefix).string()) + " && git rev-parse --path-format=absolute " + what).out);
    return std::filesystem::canonical(text);
  };
  for (const auto& source : found) {
    const std::string p = source.prefix.bytes();
    EXPECT_EQ(std::filesystem::canonical(source.objects_dir), rev_parse(p, "--git-common-dir") / "objects") << p;
    EXPECT_EQ(std::filesystem::canonical(source.index_path.parent_path()) / "index",
              rev_parse(p, "--git-dir") / "index")
        << p;
  }
  // a's objects live in the parent's modules directory.
  EXPECT_EQ(found[3].objects_dir, top / ".git/modules/a/objects");
  EXPECT_EQ(found[1].objects_dir, top / ".git/modules/a/objects");  // the linked worktree's common directory
  bool invalid_logged = false;
  for (const auto& e : capture->events()) {
    EXPECT_EQ(e.message.find("never"), std::string::npos);
    invalid_logged |= e.message == "Skipping submodule at ../escape/e: invalid prefix: path contains . or .. component";
  }
  EXPECT_TRUE(invalid_logged);
  EXPECT_EQ(capture->events().back().message, "Discovered 4 initialized submodules for blob reuse");
  EXPECT_TRUE(discover_submodules(dir / "lib").empty());
}

TEST(Submodules, AGitmodulesThatIsNoRegularFileListsNothing) {
  ScratchDir scratch;
  const auto dir = scratch.path();
  std::filesystem::create_directories(dir / "fifo");
  ASSERT_EQ(::mkfifo((dir / "fifo" / ".gitmodules").c_str(), 0600), 0);
  EXPECT_TRUE(discover_submodules(dir / "fifo").empty());  // returns: no writer is waited for
  std::filesystem::create_directories(dir / "zero");
  std::filesystem::create_symlink("/dev/zero", dir / "zero" / ".gitmodules");
  EXPECT_TRUE(discover_submodules(dir / "zero").empty());  // returns: nothing read
}

}  // namespace
}  // namespace snapvault
