// The directory ignore chain and the entry decision.
#include <gtest/gtest.h>

#include "ignore/dir.hpp"
#include "test_support.hpp"

using namespace ignore;
using namespace ignore_test;

namespace {

// The lines go into the matcher in the order given, which matters because a later matching line
// beats an earlier one. A refused line is reported with EXPECT rather than ASSERT, since ASSERT
// needs a function returning void; the build result is dereferenced without a check, so the lines
// must compile.
GitignoreMatcher lines(const fs::path& root, std::initializer_list<const char*> ls) {
  GitignoreMatcherBuilder b(root);
  for (const char* l : ls) EXPECT_TRUE(b.add_line(std::nullopt, l));
  return *b.build();
}

// Compiles the same fixed lines against whatever root build() receives and ignores the second
// path. A refused line is dropped without a word. The lines are held as raw pointers, so pass
// string literals or text that outlives the object.
class FixedOverrides final : public RepositoryOverridesBuilder {
 public:
  explicit FixedOverrides(std::vector<const char*> ls) : lines_(std::move(ls)) {}
  std::string debug_text() const override { return "FixedOverrides"; }
  GitignoreMatcher build(const fs::path& root, const fs::path&) const override {
    GitignoreMatcherBuilder b(root);
    for (const char* l : lines_) (void)b.add_line(std::nullopt, l);
    return *b.build();
  }

 private:
  std::vector<const char*> lines_;
};

// Options other than git_global keep their defaults, so each case below runs under default
// behaviour except for what it changes itself.
IgnoreSettings quiet_settings() {
  IgnoreSettings s;
  s.options.git_global = false;  // keep the user's excludes out of the tests
  return s;
}

// The chain for `dir` below `root`, one add_child per level.
Ignore chain(const Ignore& start, const fs::path& root, const fs::path& rel_dir) {
  // The root gets its own node before the loop, otherwise its ignore files would be left out. For
  // "repo/sub" the calls are root, root/repo and root/repo/sub. Errors, the second half of each
  // pair, are dropped here.
  Ignore node = start.add_child(root).first;
  fs::path cur = root;
  for (const auto& comp : rel_dir) {
    cur /= comp;
    node = node.add_child(cur).first;
  }
  return node;
}

}  // namespace

TEST(EntryDecision, OverridesAndRepositoryOverrides) {
  TempDir t;
  const fs::path r = t.path();
  write_file(r / ".gitignore", "a.rs\n");
  // The default settings require a repository before .gitignore counts, so without this directory
  // the later check on src/a.rs would find nothing.
  fs::create_directories(r / ".git");
  IgnoreSettings s = quiet_settings();
  s.overrides = lines(r, {"*.rs"});
  Ignore node = Ignore::build_root(s).add_child(r).first;
  // .gitignore ignores a.rs, yet the override decides first and turns it into a whitelist match.
  EXPECT_TRUE(node.matched_path((r / "a.rs").string(), false).is_whitelist());
  EXPECT_EQ(node.matched_path((r / "a.rs").string(), false).source, MatchSource::Override);
  // Once overrides exist they act as a selection: a file that matches none of them is ignored.
  EXPECT_TRUE(node.matched_path((r / "b.txt").string(), false).is_ignore());
  // A directory outside the selection stays undecided instead; ignoring it would cut off any *.rs
  // file below it.
  EXPECT_TRUE(node.matched_path((r / "dir").string(), true).is_none());

  IgnoreSettings rs = quiet_settings();
  rs.repository_overrides = std::make_shared<FixedOverrides>(std::vector<const char*>{"src/**", "!src/secret/**"});
  Ignore rnode = Ignore::build_root(rs).add_child(r).first;
  // Both lines match this path, and the later one with "!" takes it out of the selection again.
  EXPECT_TRUE(rnode.matched_path((r / "src/secret/a").string(), false).is_ignore());
  // Unlike an override, a repository override that selects a file answers none rather than
  // whitelist, which leaves the decision open for the ignore files.
  EXPECT_TRUE(rnode.matched_path((r / "src/b").string(), false).is_none());
  EXPECT_TRUE(rnode.matched_path((r / "src/a.rs").string(), false).is_ignore());  // .gitignore still applies
  EXPECT_TRUE(rnode.matched_path((r / "README").string(), false).is_ignore());
  EXPECT_TRUE(rnode.matched_path((r / "docs").string(), true).is_none());
}

TEST(EntryDecision, IgnoreFilePrecedence) {
  TempDir t;
  const fs::path r = t / "outer";
  // This directory lies above the one holding .git, so its *.outer line must not reach files
  // inside the repository.
  write_file(r / ".gitignore", "*.outer\n");
  write_file(r / "repo" / ".gitignore", "*.txt\n!keep.txt\n");
  write_file(r / "repo" / ".dorvilignore", "!special.txt\n");
  write_file(r / "repo" / ".custom2", "*.c\n");
  write_file(r / "repo" / ".custom1", "!main.c\n");
  write_file(r / "repo" / "sub" / ".gitignore", "!near.txt\n");
  fs::create_directories(r / "repo" / ".git");
  IgnoreSettings s = quiet_settings();
  // The order of this list is part of the test: a later name outranks an earlier one. For main.c,
  // .custom1 says whitelist and .custom2 says ignore, and the file is ignored.
  s.custom_ignore_filenames = {".dorvilignore", ".custom1", ".custom2"};
  Ignore root = Ignore::build_root(s);
  Ignore sub = chain(root, r, "repo/sub");
  // Only the deepest node is asked. It also answers for the files of repo, which shows that a
  // lookup goes up the chain.
  auto kind = [&](const fs::path& p) { return sub.matched_path(p.string(), false).kind; };
  EXPECT_EQ(kind(r / "repo/sub/special.txt"), MatchKind::Whitelist);  // custom beats .gitignore
  EXPECT_EQ(kind(r / "repo/sub/near.txt"), MatchKind::Whitelist);     // nearer .gitignore wins
  EXPECT_EQ(kind(r / "repo/sub/other.txt"), MatchKind::Ignore);
  EXPECT_EQ(kind(r / "repo/sub/x.outer"), MatchKind::None);          // above the nearest .git
  EXPECT_EQ(kind(r / "repo/sub/main.c"), MatchKind::Ignore);         // later custom name wins

  // With require_git and no .git anywhere, only .ignore and custom files apply.
  TempDir t2;
  write_file(t2 / ".gitignore", "*.g\n");
  write_file(t2 / ".ignore", "*.i\n");
  Ignore plain = Ignore::build_root(quiet_settings()).add_child(t2.path()).first;
  // The .gitignore line matches a.g, but there is no repository, so the file is left undecided.
  EXPECT_TRUE(plain.matched_path((t2 / "a.g").string(), false).is_none());
  EXPECT_TRUE(plain.matched_path((t2 / "a.i").string(), false).is_ignore());
}

TEST(EntryDecision, FileTypesHiddenAndPaths) {
  TempDir t;
  const fs::path r = t.path();
  fs::create_directories(r / ".git");
  // Whitelists one name by extension and one hidden name, so that the type selection and the
  // hidden rule can each be set against a .gitignore match.
  write_file(r / ".gitignore", "!*.md\n!.env\n");
  IgnoreSettings s = quiet_settings();
  FileTypesBuilder tb;
  ASSERT_TRUE(tb.add_glob("rust", "*.rs"));
  tb.select_type("rust");
  s.types = *tb.build();
  Ignore node = Ignore::build_root(s).add_child(r).first;
  // None of these names is created on disk; the answers rest on the path and the file type given
  // here. S_IFDIR turns the entry into a directory.
  auto entry = [&](const char* name, mode_t type = S_IFREG) {
    return WalkEntry::from_listing(WalkEntryKind::PathEntry, r / name, 1, type, 1, false);
  };
  EXPECT_TRUE(node.matched_entry(entry("a.md")).is_ignore());  // file type overturns the whitelist
  EXPECT_EQ(node.matched_entry(entry("a.rs")).source, MatchSource::FileType);
  EXPECT_EQ(node.matched_entry(entry("a.rs")).definition->name, "rust");
  // A type selection ignores unmatched files only. A directory has no type and stays undecided, so
  // files below it can still be found.
  EXPECT_TRUE(node.matched_entry(entry("src", S_IFDIR)).is_none());

  // No types are selected here, which leaves .gitignore and the hidden rule. An explicit whitelist
  // line beats the hidden rule, and .other, which no line names, falls through to it.
  Ignore hidden = Ignore::build_root(quiet_settings()).add_child(r).first;
  EXPECT_TRUE(hidden.matched_entry(entry(".env")).is_whitelist());
  EXPECT_EQ(hidden.matched_entry(entry(".other")).source, MatchSource::Hidden);
  EXPECT_TRUE(hidden.matched_entry(WalkEntry::standard_input()).is_none());
  EXPECT_TRUE(hidden.matched_path("./.env", false).is_whitelist());
}

TEST(IgnoreChain, ParentsAndGitDirectories) {
  TempDir t;
  const fs::path r = t / "repo";
  fs::create_directories(r / ".git" / "info");
  write_file(r / ".gitignore", "*.above\n");
  write_file(r / "a" / "b" / "x.above", "x");
  write_file(r / ".git" / "info" / "exclude", "*.ex\n");
  Ignore root = Ignore::build_root(quiet_settings());
  // Walking from a/b: the repository's .gitignore and info/exclude still apply.
  auto [parents, err] = root.add_parents(r / "a" / "b");
  EXPECT_FALSE(err);
  // The flag sets nodes made for directories above the walk apart from those made by add_child.
  EXPECT_TRUE(parents.is_absolute_parent());
  Ignore node = parents.add_child(r / "a" / "b").first;
  EXPECT_TRUE(node.matched_path((r / "a/b/x.above").string(), false).is_ignore());
  EXPECT_TRUE(node.matched_path((r / "a/b/y.ex").string(), false).is_ignore());
  EXPECT_TRUE(node.matched_path("./x.above", false).is_ignore());  // relative to the walk root
  // Ancestor nodes are shared while alive.
  auto again = root.add_parents(r / "a" / "b").first;
  // Equal addresses prove reuse rather than mere equal content. The first result is still held in
  // `parents`, which keeps the shared nodes alive for this second call.
  EXPECT_EQ(&again.node(), &parents.node());

  // A start directory that does not exist is no error: the same root node comes back and the walk
  // goes on without ancestors.
  auto missing = root.add_parents(t / "does-not-exist");
  EXPECT_EQ(&missing.first.node(), &root.node());
  EXPECT_FALSE(missing.second);
  IgnoreSettings off = quiet_settings();
  // With all three off, the call returns the root node itself instead of building ancestor nodes.
  off.options.parents = off.options.git_ignore = off.options.git_exclude = false;
  Ignore off_root = Ignore::build_root(off);
  EXPECT_EQ(&off_root.add_parents(r).first.node(), &off_root.node());

  // .git files: no gitdir prefix gives nothing; an unreadable one an error.
  write_file(t / "w1" / ".git", "not a pointer\n");
  // The outer result tells failure from success and the inner optional tells whether a directory
  // was found. Dereferencing the outer one checks that this case is a success without a directory.
  EXPECT_EQ(*resolve_common_git_dir(t / "w1", true), std::nullopt);
  write_file(t / "w2" / ".git", "gitdir: /nowhere\n");
  EXPECT_EQ(*resolve_common_git_dir(t / "w2", true), std::nullopt);
  write_file(t / "w3" / ".git", "x");
  fs::permissions(t / "w3" / ".git", fs::perms::none);
  // A privileged user can read the file despite its mode, so the error cases run only when
  // access() confirms that reading is refused.
  if (::access((t / "w3" / ".git").c_str(), R_OK) != 0) {
    auto e = resolve_common_git_dir(t / "w3", true);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().to_string().starts_with((t / "w3" / ".git").string() + ": "));
    // add_child passes the same failure on as its second value, next to a node that can still be
    // used.
    auto [node3, err3] = Ignore::build_root(quiet_settings()).add_child(t / "w3");
    ASSERT_TRUE(err3);
  }
  // With false the result is simply the directory plus .git; w4 was never created, so nothing has
  // to exist.
  EXPECT_EQ(*resolve_common_git_dir(t / "w4", false), t / "w4" / ".git");
  // commondir: unreadable text is an error naming it; a FIFO counts as missing.
  write_file(t / "w5" / ".git", "gitdir: gd\n");
  // The relative "gd" is resolved against the directory that holds the .git file, which makes this
  // w5/gd/commondir.
  write_file(t / "w5" / "gd" / "commondir", "\xff\n");
  auto bad = resolve_common_git_dir(t / "w5", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), (t / "w5/gd/commondir").string() + ": stream did not contain valid UTF-8");
  fs::remove(t / "w5" / "gd" / "commondir");
  // Opening a FIFO for reading waits for a writer, and none exists here, so a plain open would
  // hang the test.
  ASSERT_EQ(::mkfifo((t / "w5" / "gd" / "commondir").c_str(), 0600), 0);
  EXPECT_EQ(*resolve_common_git_dir(t / "w5", true), std::nullopt);
  write_file(t / "w6" / ".git", "gitdir: /abs/worktrees/x\n");
  write_file(t / "w7" / ".git", "gitdir: " + (t / "w6m").string() + "\n");
  write_file(t / "w6m" / "commondir", "/abs/common\n");
  // Two steps: the .git file of w7 leads to w6m, whose commondir holds an absolute path. That path
  // is returned as written, though it does not exist.
  EXPECT_EQ(*resolve_common_git_dir(t / "w7", true), fs::path("/abs/common"));
}
