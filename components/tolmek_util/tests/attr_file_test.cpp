#include "tolmek_util/attr_file.hpp"

#include "test_support.hpp"

namespace tolmek_util::attr_file {
namespace {

using namespace tolmek_test;

// git 2.39 has no `check-attr --source`: this wrapper answers it from a
// temporary index read from the revision, as newer git does from its tree.
constexpr const char* kSourceWrapper =
    "if [ \"$1\" = check-attr ] && [ \"$2\" = --source ]; then\n"
    "  rev=$3; shift 3\n"
    "  index=$(mktemp); trap 'rm -f \"$index\"' EXIT\n"
    "  GIT_INDEX_FILE=$index /usr/bin/git read-tree \"$rev\" || exit 128\n"
    "  GIT_INDEX_FILE=$index /usr/bin/git check-attr --cached \"$@\"\n"
    "  exit $?\n"
    "fi\nexec /usr/bin/git \"$@\"\n";

class AttrFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = dir / "repo";
    fs::create_directories(repo);
    sh(repo, "git init -q -b main");
    write_file(repo / ".gitattributes",
               "gen.js linguist-generated=true\nset.js linguist-generated\nunset.js -linguist-generated\n"
               "false.js linguist-generated=false\ncaf\xC3\xA9.txt linguist-generated=true\n"
               "\"sp ace.js\" linguist-generated=true\n");
    sh(repo, "git add -A && git commit -qm attrs");
    // The working tree no longer marks gen.js; the commit still does.
    write_file(repo / ".gitattributes", "gen.js linguist-generated=false\nlater.js linguist-generated=true\n");
  }

  // git's own answer in the working tree.
  bool oracle(const std::string& path) {
    const std::string out = sh(repo, "git check-attr linguist-generated -- '" + path + "'");
    return out.ends_with(": linguist-generated: true\n");
  }

  std::vector<bool> ask(AttrReader& reader, const std::vector<std::string>& paths) {
    return run([&]() -> base::rt::Task<std::vector<bool>> {
      std::vector<bool> out;
      for (const auto& p : paths) {
        auto op = reader.has_value(p);
        out.push_back(co_await std::move(op));
      }
      auto stop = reader.shutdown();
      co_await std::move(stop);
      co_return out;
    });
  }

  TempDir dir;
  fs::path repo;
};

TEST_F(AttrFixture, WorkingTreeMarksEqualGitCheckAttr) {
  ASSERT_TRUE(kSigpipeIgnored);
  write_file(repo / ".gitattributes",
             "gen.js linguist-generated=true\nset.js linguist-generated\nunset.js -linguist-generated\n"
             "false.js linguist-generated=false\ncaf\xC3\xA9.txt linguist-generated=true\n"
             "\"sp ace.js\" linguist-generated=true\n");
  const std::vector<std::string> paths = {"gen.js", "set.js", "unset.js", "false.js", "caf\xC3\xA9.txt",
                                          "sp ace.js", "other.txt", "gen.js"};
  AttrReader reader(repo, std::nullopt);
  const auto marks = ask(reader, paths);
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(marks[i], oracle(paths[i])) << paths[i];
  EXPECT_EQ(marks, (std::vector<bool>{true, false, false, false, true, true, false, true}));
  // A line feed never reaches the line protocol; the next path still gets its own answer.
  AttrReader again(repo, std::nullopt);
  EXPECT_EQ(ask(again, {"gen\n.js", "gen.js"}), (std::vector<bool>{false, true}));
}

TEST_F(AttrFixture, SourceRevision) {
  const std::vector<std::string> paths = {"gen.js", "later.js", "caf\xC3\xA9.txt"};
  // This machine's git rejects `--source`: every answer is false, no error.
  AttrReader plain(repo, "HEAD");
  EXPECT_EQ(ask(plain, paths), (std::vector<bool>{false, false, false}));

  TempDir bin;
  PathFront front(bin.path());
  write_script(bin / "git", kSourceWrapper);
  AttrReader at_head(repo, "HEAD");
  EXPECT_EQ(ask(at_head, paths), (std::vector<bool>{true, false, true}));
  AttrReader worktree(repo, std::nullopt);
  EXPECT_EQ(ask(worktree, paths), (std::vector<bool>{false, true, false}));
}

TEST_F(AttrFixture, NoGitMeansFalse) {
  TempDir bin;
  const std::string saved = ::getenv("PATH");
  ::setenv("PATH", bin.path().c_str(), 1);
  AttrReader reader(repo, std::nullopt);
  const auto marks = ask(reader, {"gen.js", "later.js"});
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(marks, (std::vector<bool>{false, false}));
}

TEST(UnquoteCStyle, Table) {
  EXPECT_EQ(unquote_c_style("\"caf\\303\\251.txt\": x")->first, "caf\xC3\xA9.txt");
  EXPECT_EQ(unquote_c_style("\"caf\\303\\251.txt\": x")->second, ": x");
  EXPECT_EQ(unquote_c_style("\"a\\tb\\\\c\\\"d\\n\"")->first, "a\tb\\c\"d\n");
  EXPECT_EQ(unquote_c_style("plain"), std::nullopt);
  EXPECT_EQ(unquote_c_style("\"open"), std::nullopt);
  EXPECT_EQ(unquote_c_style("\"bad\\9\""), std::nullopt);
}

}  // namespace
}  // namespace tolmek_util::attr_file
