/*
 * Tests the built-in file type table, the matcher built from it and the index file filters on top
 * of that matcher. The table's rows hold names and globs as space-separated text, which the
 * helpers split into words and turn into sample file names. The last test writes one file per
 * sample name and compares the typed filter with what `rg` lists, so `rg` must be installed.
 * Changing the table usually means changing the pinned counts and the list of known differences as
 * well.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "ignore/file_types.hpp"
#include "test_support.hpp"

using namespace ignore;
using namespace ignore_test;

namespace {

// Extraction skips runs of white space, so doubled or trailing spaces give no empty words.
std::vector<std::string> words(const char* s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Selecting "all" makes the whole table count, so a file that no type knows is ignored rather than
// left undecided.
FileTypes all_types() {
  FileTypesBuilder b;
  default_file_types(b);
  b.select_type("all");
  return *b.build();
}

// A file name the glob matches: "*" becomes "x", a class its first member.
std::string sample_name(const std::string& glob) {
  // "*.[ch]" gives "x.c": the star adds x, the dot is copied, the class adds its first member.
  std::string out;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '*') out += 'x';
    else if (glob[i] == '[') {
      out += glob[i + 1];
      // Jumps to the closing bracket, and the loop's increment then steps past it. The search
      // starts after the first member, so a "]" in that place is not taken for the end. Globs must
      // close their classes and must not negate them.
      i = glob.find(']', i + 2);
    } else out += glob[i];
  }
  return out;
}

}  // namespace

TEST(FileTypes, BuiltInTableShape) {
  // A row with 2 names and 3 globs adds 2 to names, 3 to globs and 6 to pairs, since each name of
  // a row gets all its globs.
  std::size_t names = 0, globs = 0, pairs = 0;
  for (const auto& row : default_file_type_rows()) {
    names += words(row.names).size();
    globs += words(row.globs).size();
    pairs += words(row.names).size() * words(row.globs).size();
  }
  EXPECT_EQ(default_file_type_rows().size(), 202u);
  EXPECT_EQ(names, 206u);
  EXPECT_EQ(globs, 562u);
  EXPECT_EQ(pairs, 576u);
  FileTypesBuilder b;
  default_file_types(b);
  // As many definitions as names means that no name occurs in two rows.
  EXPECT_EQ(b.definitions().size(), 206u);
  // Two names of one type must end up with the same globs.
  EXPECT_EQ(b.definitions().at("markdown").globs, b.definitions().at("md").globs);
}

TEST(FileTypes, Matching) {
  FileTypes types = all_types();
  auto kind = [&](const char* path, bool dir = false) { return types.matched(path, dir).kind; };
  // Directories are never judged by type, not even one named like a source file.
  EXPECT_EQ(kind("src", true), MatchKind::None);
  EXPECT_EQ(kind("a.py", true), MatchKind::None);
  EXPECT_EQ(kind("name."), MatchKind::Ignore);
  // The file is ignored because nothing matched, so there is no definition to point to. Callers
  // must check the pointer before they use it.
  EXPECT_EQ(types.matched("name.", false).definition, nullptr);
  EXPECT_EQ(kind("photo.heic"), MatchKind::Ignore);
  // Matching respects case: "x.R" has a type, while "X.PY" below is not taken for Python.
  EXPECT_EQ(kind("x.R"), MatchKind::Whitelist);
  EXPECT_EQ(types.matched("x.R", false).definition->name, "r");
  EXPECT_EQ(kind("X.PY"), MatchKind::Ignore);
  // Only the last path component is compared, so the directories in front make no difference.
  for (const char* make : {"GNUmakefile", "makefile.am", "deep/dir/Makefile"}) {
    auto m = types.matched(make, false);
    ASSERT_EQ(m.kind, MatchKind::Whitelist) << make;
  }
  // Without a selection there is nothing to fall short of, so the answer is none, not ignore.
  EXPECT_EQ(FileTypes::empty().matched("a.py", false).kind, MatchKind::None);

  FileTypesBuilder b;
  default_file_types(b);
  b.select_type("make");
  auto make_only = *b.build();
  EXPECT_EQ(make_only.matched("GNUmakefile", false).definition->name, "make");
  EXPECT_EQ(make_only.matched("a/b/Makefile", false).kind, MatchKind::Whitelist);
  EXPECT_EQ(make_only.matched("a.py", false).kind, MatchKind::Ignore);
}

TEST(FileTypes, BuilderErrors) {
  FileTypesBuilder b;
  // "all" is refused as a type name because select_type() uses it for the whole table.
  EXPECT_EQ(b.add_glob("all", "*.x").error().to_string(),
            "invalid definition (format is type:glob, e.g., html:*.html)");
  // A hyphen is not allowed in a name, but the next line shows that a non-ASCII letter is.
  EXPECT_FALSE(b.add_glob("my-type", "*.x"));
  EXPECT_TRUE(b.add_glob("t\xc3\xa9st2", "*.x"));
  ASSERT_TRUE(b.add_glob("dup", "*.d"));
  // Adding the same glob twice is accepted and must not disturb matching.
  ASSERT_TRUE(b.add_glob("dup", "*.d"));
  b.select_type("dup");
  auto built = b.build();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->matched("a.d", false).kind, MatchKind::Whitelist);
  // Selecting an unknown name reports nothing by itself; the error comes from build(). The builder
  // can be used again after an earlier build.
  b.select_type("nope");
  EXPECT_EQ(b.build().error().to_string(), "unrecognized file type: nope");

  FileTypesBuilder bad;
  // add_glob() accepts the broken glob, so a caller that checks only its result misses the error
  // until build().
  ASSERT_TRUE(bad.add_glob("bad", "*.{a"));
  bad.select_type("bad");
  EXPECT_EQ(bad.build().error().to_string(),
            "error parsing glob '*.{a': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
}

TEST(FileTypes, IndexFileFilters) {
  auto none = build_file_filter(FileFilter::NoFilter);
  auto hidden = build_file_filter(FileFilter::HiddenFileFilter);
  auto typed = build_file_filter(FileFilter::RipgrepDefaultFilter);
  // The three flags are the expected answers of the three filters. A file must pass the hidden
  // check before its type matters: "a/.cache/x.py" fails on .cache although .py is known, and
  // "../up/pic.heic" passes it because ".." is not a hidden name, then fails on type.
  struct Case { const char* path; bool none, hidden, typed; };
  const Case cases[] = {
      {".zevaza/workflows/ci.yml", true, false, false},
      {"a/.cache/x.py", true, false, false},
      {"./src/a.py", true, true, true},
      {"/abs/src/a.py", true, true, true},
      {".bashrc", true, false, false},
      {".git/config", true, false, false},
      {"../up/pic.heic", true, true, false},
      {"src/main.rs", true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(none->accepts(c.path), c.none) << c.path;
    EXPECT_EQ(hidden->accepts(c.path), c.hidden) << c.path;
    EXPECT_EQ(typed->accepts(c.path), c.typed) << c.path;
  }
  EXPECT_EQ(file_filter_name(FileFilter::RipgrepDefaultFilter), "ripgrep-default-filter");
  EXPECT_EQ(file_filter_from_name("hidden-file-filter"), FileFilter::HiddenFileFilter);
  EXPECT_EQ(static_cast<int>(FileFilter::NoFilter), 0);
}

// The typed filter against `rg --files -tall` on a fixture holding one file
// per glob of the table and a few others. Names listed below are deliberate
// differences: rg's own table is older than the one built in here.
TEST(FileTypes, AgreesWithRipgrep) {
  TempDir dir;
  std::set<std::string> names = {"README.md", "photo.heic", "noext", "x.PY", "d/.hidden.py", ".bashrc",
                                 "sub/deep/Makefile", "x.tar.gz", "LICENSE-MIT", "trailing."};
  // Globs of different rows can give the same sample name; the set keeps one of each.
  for (const auto& row : default_file_type_rows())
    for (const auto& g : words(row.globs)) names.insert("t/" + sample_name(g));
  for (const auto& n : names) write_file(dir / "fx" / n, "x");
  // The paths come out relative to fx, the same form as in `names`. --no-ignore keeps ignore files
  // from changing the result, and fx holds the fixture files alone.
  std::string out = run("cd " + shell_quote((dir / "fx").string()) + " && rg --files --no-ignore -tall", dir.path());
  std::set<std::string> rg;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) rg.insert(line);

  auto filter = build_file_filter(FileFilter::RipgrepDefaultFilter);
  // File names rg 13 knows as no type but the table here does.
  std::set<std::string> only_ours;
  for (const char* n : {"_gvimrc", "_vimrc", "gradlew", "gradlew.bat", "gvimrc", "meson.options", "terraform.rc", "terraform.tfvars", "vimrc", "x.P", "x.adb", "x.ads", "x.asp", "x.auto.tfvars", "x.bat", "x.carp", "x.cjs", "x.cmd", "x.cml", "x.cts", "x.cu", "x.cuh", "x.did", "x.dita", "x.ditamap", "x.ditaval", "x.dts", "x.dtsi", "x.eclass", "x.ecr", "x.epp", "x.fnl", "x.fut", "x.gpr", "x.graphql", "x.graphqls", "x.ha", "x.heex", "x.hy", "x.ily", "x.janet", "x.lean", "x.leex", "x.livemd", "x.ly", "x.mdwn", "x.mdx", "x.mjs", "x.mkd", "x.mo", "x.mts", "x.p6", "x.php7", "x.php8", "x.pht", "x.pl6", "x.pm6", "x.prolog", "x.pyi", "x.raku", "x.rakudoc", "x.rakumod", "x.rakutest", "x.re", "x.rei", "x.res", "x.resi", "x.sarif", "x.sln", "x.sol", "x.svelte", "x.terraform.lock.hcl", "x.terraformrc", "x.texi", "x.tfrc", "x.usd", "x.usda", "x.usdc", "x.vsh", "x.wgsl"}) only_ours.insert(std::string("t/") + n);
  std::set<std::string> got_only_ours, got_only_rg;
  for (const auto& n : names) {
    bool ours = filter->accepts(n);
    bool theirs = rg.count(n) > 0;
    if (ours && !theirs) got_only_ours.insert(n);
    if (!ours && theirs) got_only_rg.insert(n);
  }
  // Compared for equality, so a name that stops differing fails the test just like a new
  // difference.
  EXPECT_EQ(got_only_ours, only_ours);
  // rg lets a type glob re-include a hidden file; this filter rejects every
  // hidden path, whatever its type.
  for (const auto& n : got_only_rg) EXPECT_TRUE(has_hidden_component(n)) << n;
  // Makes sure the loop above had something to check; with an empty set it would pass without
  // testing anything.
  EXPECT_TRUE(got_only_rg.count("t/.bashrc"));
}
