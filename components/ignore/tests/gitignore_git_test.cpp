// The matcher against `git check-ignore --no-index` on the same lines and
// paths. Every case agrees with git unless it is listed with its reason.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "ignore/gitignore.hpp"
#include "test_support.hpp"

using namespace ignore;
using namespace ignore_test;

namespace {

// The path is relative to the fixture's root and is created on disk, so the probes of one scenario
// must fit together: no path can be a file and also the parent of another.
struct Probe {
  std::string path;
  bool is_dir = false;
};

// A deliberate difference: what this matcher answers instead of git.
struct Difference {
  // Must equal the path of a probe exactly. An entry that fits no probe is never looked at and
  // raises no failure.
  std::string path;
  MatchKind ours;
  const char* reason;
};

struct Scenario {
  const char* name;
  std::string gitignore;  // bytes of the file
  std::vector<Probe> probes;
  std::vector<Difference> differences = {};
};

// The pattern is the line as git reports it, including a leading "!". A path that no line matches
// keeps kind None and an empty pattern.
struct GitAnswer {
  MatchKind kind = MatchKind::None;
  std::string pattern;
};

// Asks git about all paths in one call and returns its answers by path. The paths must already
// exist, because git looks at the disk to tell whether a directory-only line applies.
std::map<std::string, GitAnswer> ask_git(const TempDir& dir, const std::vector<Probe>& probes) {
  std::string input;
  // Appends the character, not the string "\0", which would add nothing. NUL separators let paths
  // with spaces, tabs or carriage returns through unchanged.
  for (const auto& p : probes) input += p.path + '\0';
  write_file(dir / ".probes", input);
  // -v prints the deciding line and -n also reports paths without one, so each probe gets an
  // answer. With -z the output is a flat run of fields, four per path: source, line number,
  // pattern, path.
  std::string out = run("cd " + shell_quote(dir.path().string()) + " && " + isolated_git_env(dir.path()) +
                            "git check-ignore --no-index -v -n -z --stdin < .probes",
                        dir.path());
  std::vector<std::string> fields;
  std::size_t start = 0;
  // A field counts only once its NUL has been seen; leftover text without one is dropped.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\0') {
      fields.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  std::map<std::string, GitAnswer> answers;
  // The bound makes sure a whole record of four is there, so output cut short cannot read past the
  // end.
  for (std::size_t i = 0; i + 3 < fields.size(); i += 4) {
    GitAnswer a;
    a.pattern = fields[i + 2];
    // An empty source means no line matched. With -v git also reports a deciding "!" line, so the
    // first character tells the two apart; "\!bang" starts with a backslash and stays an ignore.
    if (!fields[i].empty()) a.kind = a.pattern.starts_with('!') ? MatchKind::Whitelist : MatchKind::Ignore;
    answers[fields[i + 3]] = a;
  }
  return answers;
}

// Turns the enum into words so that a failed comparison can be read.
const char* kind_name(MatchKind k) {
  return k == MatchKind::None ? "none" : k == MatchKind::Ignore ? "ignore" : "whitelist";
}

// Builds the fixture, asks both sides about the same paths and compares them. An ASSERT here
// leaves only this scenario, so the ones after it still run.
void check_scenario(const Scenario& sc) {
  SCOPED_TRACE(sc.name);
  TempDir dir;
  ASSERT_EQ(std::system(("git init -q " + shell_quote(dir.path().string())).c_str()), 0);
  write_file(dir / ".gitignore", sc.gitignore);
  // With "build/" git answers for a real directory, while the matcher is told through is_dir. Both
  // must describe the same thing, so the probes are created as declared.
  for (const auto& p : sc.probes) {
    if (p.is_dir) fs::create_directories(dir / p.path);
    else write_file(dir / p.path, "x");
  }
  auto git = ask_git(dir, sc.probes);
  GitignoreMatcherBuilder builder(dir.path());
  // The returned error is dropped on purpose: some scenarios contain lines that are refused, and
  // the other lines must still be compared.
  builder.add_file(dir / ".gitignore");
  auto matcher = builder.build();
  ASSERT_TRUE(matcher);
  for (const auto& p : sc.probes) {
    SCOPED_TRACE("path '" + p.path + "'");
    ASSERT_TRUE(git.count(p.path)) << "git gave no answer";
    const GitAnswer& g = git[p.path];
    IgnoreMatch ours = matcher->match_path_or_ancestors((dir / p.path).string(), p.is_dir);
    const Difference* diff = nullptr;
    for (const auto& d : sc.differences)
      if (d.path == p.path) diff = &d;
    if (diff) {
      // A listed difference must still exist. Once both sides agree, this fails and the entry has
      // to be removed.
      EXPECT_NE(ours.kind, g.kind) << "listed difference no longer differs: " << diff->reason;
      // One side becomes a std::string so that the text is compared and not two pointers.
      EXPECT_EQ(kind_name(ours.kind), std::string(kind_name(diff->ours))) << diff->reason;
      continue;
    }
    EXPECT_EQ(kind_name(ours.kind), std::string(kind_name(g.kind)));
    // Equal kinds could still come from different lines, so the text of the deciding line is
    // compared as well. Our side has no glob when nothing matched.
    if (ours.glob && g.kind != MatchKind::None) {
      EXPECT_EQ(ours.glob->line_text, g.pattern);
    }
  }
}

}  // namespace

TEST(GitignoreAgainstGit, Table) {
  // Order matters inside each file. In "negation and order", "*.log" then "!keep.log" whitelists
  // keep.log, while "!early.txt" stands before "*.txt" and loses. The byte-order mark is a
  // separate literal because the "b" of "bom" would otherwise be read as another digit of the hex
  // escape.
  const std::vector<Scenario> scenarios = {
      {"anchoring",
       "/top\nmid/name\nname\n",
       {{"top"}, {"x/top"}, {"mid/name"}, {"x/mid/name"}, {"name"}, {"x/y/name"}, {"other"}}},
      {"directory-only lines",
       "build/\nlogs/*/\n",
       {{"build", true}, {"x/build", true}, {"f/build"}, {"logs/a", true}, {"logs/b"}, {"logs/a/c"}}},
      {"negation and order",
       "*.log\n!keep.log\n*.tmp\n!dir.tmp/\n!early.txt\n*.txt\n",
       {{"a.log"}, {"keep.log"}, {"d/keep.log"}, {"f.tmp"}, {"dir.tmp", true}, {"early.txt"}}},
      {"escapes and comments",
       "#comment\n #notcomment\n\\#hash\n\\!bang\na\\*b\n\\ lead\n",
       {{"#comment"}, {" #notcomment"}, {"#hash"}, {"!bang"}, {"a*b"}, {"axb"}, {" lead"}}},
      {"an escaped first character ends the literal start",
       "\\#**/?\n\\!**/x\nh**/y\n",
       {{"#a", true}, {"#a/b"}, {"#a/bc"}, {"#ab/c/d"}, {"!a", true}, {"!a/x"}, {"!x"}, {"hy"}, {"h/y"}, {"hq/y"},
        {"hq/r/y"}}},
      {"double stars",
       "**/deep\na/**/b\nc/**\nx**y\n**/m/**\n",
       {{"deep"}, {"p/q/deep"}, {"a/b"}, {"a/x/y/b"}, {"c", true}, {"c/d", true}, {"c/d/e"}, {"xzzy"},
        {"n/m/o"}, {"m", true}}},
      {"everything below the root",
       "/*\n!/Downloads/**\n",
       {{"top.txt"}, {"Downloads", true}, {"Downloads/a/b"}},
       {{"Downloads/a/b", MatchKind::Whitelist,
         "the path's own answer comes before its directories'; walks never enter Downloads"}}},
      {"trailing spaces",
       "trail   \nkeep\\ \n",
       {{"trail"}, {"keep "}, {"keep"}}},
      {"character classes",
       "[a-c]*.q\n[!x]y.r\nz[]]\n",
       {{"b1.q"}, {"d1.q"}, {"ay.r"}, {"xy.r"}, {"z]"}}},
      {"CRLF line endings",
       "crlf\r\n*.o\r\n!main.o\r\n",
       {{"crlf"}, {"x.o"}, {"main.o"}}},
      {"byte-order mark",
       "\xef\xbb\xbf" "bom\nplain\n",
       {{"bom"}, {"plain"}},
       {{"bom", MatchKind::None, "a byte-order mark stays part of the first line"}}},
      {"trailing white space other than spaces",
       "tab\t\nnbsp\xc2\xa0\ncr\r\r\nlast\r",
       {{"tab"}, {"tab\t"}, {"nbsp"}, {"nbsp\xc2\xa0"}, {"cr"}, {"cr\r"}, {"last"}}},
      {"escaped spaces and backslashes at the end",
       "sp\\ \\  \nesc\\\\  \nodd\\\\\\ \n",
       {{"sp  "}, {"sp "}, {"sp   "}, {"esc\\"}, {"esc\\ "}, {"odd\\ "}, {"odd\\"}}},
      {"a backslash ending the line",
       "end\\\nnext\ndirslash\\/\n\\\n",
       {{"end\\"}, {"end"}, {"next"}, {"dirslash", true}, {"dirslash\\", true}, {"x"}}},
      {"a line that is not UTF-8",
       "one\n\xff\xfe\nthree\n!one\n",
       {{"one"}, {"three"}, {"two"}}},
      {"stars right after the literal start of a path line",
       "a/b**/c\n/ab**\nq/r***x/s\n",
       {{"a/bc"}, {"a/bx/c"}, {"a/b/y/c"}, {"a/bxc"}, {"abz", true}, {"abz/q"}, {"q/rx/s"}, {"q/rz/y/x/s"}}},
      {"a range from a higher to a lower byte",
       "[z-a]x\n[!][--a]y\n",
       {{"zx"}, {"ax"}, {"bx"}, {"[y"}, {"ay"}, {"-y"}, {"?y"}}},
      {"braces",
       "{a,b}.br\n",
       {{"a.br"}, {"{a,b}.br"}},
       {{"a.br", MatchKind::Ignore, "braces are alternatives here, literal in git"},
        {"{a,b}.br", MatchKind::None, "braces are alternatives here, literal in git"}}},
      {"re-including below an ignored directory",
       "d/\n!d/f\n",
       {{"d", true}, {"d/f"}},
       {{"d/f", MatchKind::Whitelist,
         "the path's own answer comes before its directories'; walks never enter d anyway"}}},
  };
  for (const auto& sc : scenarios) check_scenario(sc);
}
