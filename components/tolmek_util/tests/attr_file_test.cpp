#include "tolmek_util/attr_file.hpp"

#include "test_support.hpp"

namespace tolmek_util::attr_file {
namespace {

using namespace tolmek_test;

// A git that says it is 2.45 and answers `check-attr --source` as that git
// does (from an index read from the revision), noting each `--source` call.
// Every command comes with the file system monitor switched off.
constexpr const char* kNewGitWrapper =
    "[ \"$1 $2\" = '-c core.fsmonitor=false' ] || exit 99; shift 2\n"
    "if [ \"$1\" = version ]; then echo 'git version 2.45.0'; exit 0; fi\n"
    "if [ \"$1\" = check-attr ] && [ \"$2\" = --source ]; then\n"
    "  echo \"$3\" >> \"$(dirname \"$0\")/source-calls\"\n"
    "  rev=$3; shift 3\n"
    "  index=\"$(dirname \"$0\")/index.$$\"\n"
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

  bool oracle(const std::string& path, const std::string& revision = "") {
    return git_marks_generated(repo, path, revision);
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

TEST_F(AttrFixture, SourceRevisionGivesTheRevisionsMarks) {
  const std::vector<std::string> paths = {"gen.js", "later.js", "caf\xC3\xA9.txt", "set.js"};
  const std::vector<bool> at_head{true, false, true, false};
  for (std::size_t i = 0; i < paths.size(); ++i) ASSERT_EQ(oracle(paths[i], "HEAD"), at_head[i]) << paths[i];
  // The private temporary index lives outside the workspace, only as long
  // as the reader.
  TempDir tmp;
  TempDir bin;
  const EnvOverride tmpdir("TMPDIR", tmp.path().string());
  const auto in_tmp = [&] { return std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()); };

  // This machine's git: a temporary index read from the revision.
  {
    AttrReader dropped(repo, "HEAD");
    EXPECT_TRUE(run([&] { return dropped.has_value("gen.js"); }));
    EXPECT_EQ(in_tmp(), 1);
  }
  EXPECT_EQ(in_tmp(), 0);
  AttrReader head(repo, "HEAD");
  EXPECT_EQ(ask(head, paths), at_head);
  EXPECT_EQ(in_tmp(), 0);
  const std::string status = sh(repo, "git status --porcelain --ignored");
  EXPECT_EQ(status, " M .gitattributes\n");
  AttrReader worktree(repo, std::nullopt);
  EXPECT_EQ(ask(worktree, paths), (std::vector<bool>{false, true, false, false}));
  // A revision git cannot read: false for every path, no error.
  AttrReader unknown(repo, "no-such-revision");
  EXPECT_EQ(ask(unknown, paths), (std::vector<bool>{false, false, false, false}));
  AttrReader option(repo, "--help");
  EXPECT_EQ(ask(option, paths), (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(in_tmp(), 0);

  // A git with `--source` is given the revision to read.
  PathFront front(bin.path());
  write_script(bin / "git", kNewGitWrapper);
  AttrReader with_source(repo, "HEAD");
  EXPECT_EQ(ask(with_source, paths), at_head);
  EXPECT_EQ(test_support::read_file(bin / "source-calls"), "HEAD\n");
  EXPECT_EQ(in_tmp(), 0);
}

TEST(CheckAttrHasSource, Versions) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"git version 2.39.5\n", false}, {"git version 2.40.0\n", true},  {"git version 2.45.1.windows.1\n", true},
      {"git version 3.0\n", true},     {"git version 1.99.9\n", false}, {"git version 2\n", false},
      {"hub version 9.9\n", false},    {"", false}};
  for (const auto& [output, has] : cases) EXPECT_EQ(check_attr_has_source(output), has) << output;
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
