/*
 * Tests the ignore-line compiler and matcher directly, without asking git. Lines enter a builder
 * one by one or from a file, build() turns them into a matcher, and the matcher answers ignore,
 * whitelist or none for a path taken relative to its root. The cases follow that path: first the
 * record made from a line, then root handling and ancestors, include and exclude lists, file
 * errors and finally use from several threads. Throughout, the last matching line decides.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ignore/gitignore.hpp"
#include "test_support.hpp"
#include "test_support/open_watch.hpp"

using namespace ignore;
using namespace ignore_test;

namespace {

GitignoreMatcher build(const std::string& root, std::initializer_list<const char*> lines) {
  GitignoreMatcherBuilder b(root);
  for (const char* l : lines) EXPECT_TRUE(b.add_line(std::nullopt, l)) << l;
  return *b.build();
}

}  // namespace

TEST(Gitignore, LineRecords) {
  struct Case { const char* line; const char* glob; bool whitelist; bool dir_only; };
  const Case cases[] = {
      {"*.tmp", "**/*.tmp", false, false},
      {"node_modules/", "**/node_modules", false, true},
      {"**/cache/", "**/cache", false, true},
      {".dorvil/keys", ".dorvil/keys", false, false},
      {"!/skills/", "skills", true, true},
      {"/*", "*", false, false},
      {"!/Downloads/**", "Downloads/**/*", true, false},
      {"\\!bang", "**/\\!bang", false, false},
      {"keep\\ ", "**/keep\\ ", false, false},
      {"/", "", false, false},
      {"**", "**", false, false},
  };
  for (const auto& c : cases) {
    GitignoreMatcherBuilder b(".");
    ASSERT_TRUE(b.add_line(std::nullopt, c.line)) << c.line;
    auto m = b.build();
    // Even "/" makes a record. Its only slash is used up as the leading one, so the glob is empty
    // and dir_only stays false.
    ASSERT_EQ(m->len(), 1u) << c.line;
    const IgnoreGlob& g = m->entries()[0];
    EXPECT_EQ(g.glob_text, c.glob) << c.line;
    EXPECT_EQ(g.whitelist, c.whitelist) << c.line;
    EXPECT_EQ(g.dir_only, c.dir_only) << c.line;
  }
  // Only spaces are trimmed, and not one that a backslash escapes.
  struct Trim { const char* line; const char* kept; };
  const Trim trims[] = {
      {"a  ", "a"},           {"a\t", "a\t"},          {"a \t", "a \t"},
      {"a\xc2\xa0", "a\xc2\xa0"}, {"a\\  ", "a\\ "},     {"a\\\\ ", "a\\\\"},
      {"a\\ \\  ", "a\\ \\ "},
  };
  for (const auto& t : trims) {
    GitignoreMatcherBuilder b(".");
    ASSERT_TRUE(b.add_line(std::nullopt, t.line)) << t.line;
    EXPECT_EQ(b.build()->entries().at(0).line_text, t.kept) << t.line;
  }
  // A backslash that ends the glob, also before a trailing "/", escapes
  // nothing: the line is refused and matches nothing, as in git.
  GitignoreMatcherBuilder dangling(".");
  for (const char* l : {"a\\", "a \\", "\\", "dir\\/"}) EXPECT_FALSE(dangling.add_line(std::nullopt, l)) << l;
  EXPECT_EQ(dangling.len(), 0u);
  GitignoreMatcherBuilder skipped(".");
  // These lines are accepted but add nothing, so a true result from add_line() does not mean that
  // a record was made.
  for (const char* l : {"", "#x", "   "}) ASSERT_TRUE(skipped.add_line(std::nullopt, l));
  auto empty = skipped.build();
  EXPECT_TRUE(empty->is_empty());
  EXPECT_TRUE(empty->match_path("anything", false).is_none());
}

TEST(Gitignore, DirOnlyLinesLetEarlierLinesDecideForFiles) {
  auto m = build(".", {"*.tmp", "!keep.tmp/"});
  // The second line has the right name but applies to directories only. It is passed over for a
  // file, and "*.tmp" decides.
  EXPECT_TRUE(m.match_path("keep.tmp", false).is_ignore());
  EXPECT_TRUE(m.match_path("keep.tmp", true).is_whitelist());
  EXPECT_EQ(m.num_ignores(), 1u);
  EXPECT_EQ(m.num_whitelists(), 1u);
}

TEST(Gitignore, StripRootForms) {
  auto abs = build("/w/repo", {"src/*.c"});
  for (const char* p : {"/w/repo/src/a.c", "./src/a.c", "src/a.c"})
    EXPECT_TRUE(abs.match_path(p, false).is_ignore()) << p;
  // A path without the root in front comes back unchanged.
  EXPECT_EQ(abs.strip_root("a.c"), "a.c");
  EXPECT_EQ(abs.strip_root("/w/repox/a"), "x/a");  // a byte prefix, not a component test
  auto dot = build("./", {"x"});
  // "./" shrinks to an empty root, which leaves nothing to strip but a leading "./" or "/".
  EXPECT_EQ(dot.root(), "");
  auto dot2 = build(".", {"x"});
  EXPECT_EQ(dot2.strip_root("./a/x"), "a/x");
  auto empty_root = build("", {"x"});
  EXPECT_EQ(empty_root.strip_root("/a/x"), "a/x");
}

TEST(Gitignore, AncestorsAndOutsideRoot) {
  auto m = build("/w", {"node_modules/"});
  // The file itself matches no line. Going up, node_modules is tried as a directory, and there the
  // directory-only line applies.
  EXPECT_TRUE(m.match_path_or_ancestors("/w/a/node_modules/b/c.js", false).is_ignore());
  EXPECT_TRUE(m.match_path_or_ancestors("a/b/c.js", false).is_none());
  // A path outside the root answers none instead of aborting.
  EXPECT_TRUE(build("/w", {"*"}).match_path_or_ancestors("/elsewhere/x/y", false).is_none());
}

TEST(Gitignore, IncludeExcludeSelection) {
  auto only_exclude = gitignore_from_patterns(".", {}, {"node_modules/**"});
  ASSERT_TRUE(only_exclude);
  // Without include patterns a file that matches nothing stays undecided, as the next line shows;
  // with them it would be ignored.
  EXPECT_TRUE(only_exclude->selection.selection_match("node_modules/a/b.js").is_ignore());
  EXPECT_TRUE(only_exclude->selection.selection_match("src/a.js").is_none());
  ASSERT_EQ(only_exclude->exclusion.len(), 2u);
  EXPECT_EQ(only_exclude->exclusion.entries()[1].line_text, "/node_modules");

  auto both = gitignore_from_patterns(".", {"*.rs"}, {"node_modules/**"});
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->selection.selection_match("src/a.rs").is_whitelist());
  EXPECT_TRUE(both->selection.selection_match("src/a.txt").is_ignore());
  // This file matches both lists, and the exclusion wins.
  EXPECT_TRUE(both->selection.selection_match("node_modules/x/a.rs").is_ignore());

  for (const char* no_dir_line : {"/**", "**/**"}) {
    auto r = gitignore_from_patterns(".", {}, {no_dir_line});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exclusion.len(), 1u) << no_dir_line;
  }
  auto nested = gitignore_from_patterns(".", {}, {"**/gen/**"});
  EXPECT_EQ(nested->exclusion.entries()[1].line_text, "**/gen");

  auto bad = gitignore_from_patterns(".", {"ok", "[bad"}, {});
  // One bad pattern fails the whole call and "ok" is lost with it, unlike add_file(), which keeps
  // the good lines.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "error parsing glob '[bad': unclosed character class; missing ']'");
}

TEST(Gitignore, FileErrorsKeepTheOtherLines) {
  TempDir dir;
  write_file(dir / "bad-line", "a\n[oops\nb\n");
  GitignoreMatcherBuilder b(dir.path());
  // Mind the opposite meaning of the results: add_file() returns a value when something went
  // wrong, add_line() is true on success.
  auto err = b.add_file(dir / "bad-line");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->to_string(), (dir / "bad-line").string() +
                                  ": line 2: error parsing glob '[oops': unclosed character class; missing ']'");
  EXPECT_EQ(b.len(), 2u);

  write_file(dir / "bad-utf8", "one\ntwo\nth\xffree\nfour\n");
  GitignoreMatcherBuilder u(dir.path());
  auto uerr = u.add_file(dir / "bad-utf8");
  ASSERT_TRUE(uerr);
  EXPECT_EQ(uerr->to_string(), (dir / "bad-utf8").string() + ": line 3: stream did not contain valid UTF-8");
  // Text that cannot be decoded counts as an I/O error, so code that filters out I/O errors drops
  // this one too.
  EXPECT_TRUE(uerr->is_io_error());
  // The line is left out; the lines after it still count.
  EXPECT_EQ(u.len(), 3u);
  EXPECT_TRUE(u.build()->match_path("four", false).is_ignore());

  GitignoreMatcherBuilder missing(dir.path());
  auto merr = missing.add_file(dir / "nope");
  ASSERT_TRUE(merr);
  EXPECT_TRUE(merr->is_io_error());
  EXPECT_TRUE(merr->to_string().starts_with((dir / "nope").string() + ": "));
}

TEST(Gitignore, SpecialFilesNeitherHangNorGrow) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  // Starts after the FIFO and the link exist, so that making them is not recorded as an open.
  test_support::OpenWatch watch({dir.path()});
  for (const char* name : {"fifo", "zero"}) {
    GitignoreMatcherBuilder b(dir.path());
    auto err = b.add_file(dir / name);
    ASSERT_TRUE(err) << name;
    EXPECT_TRUE(err->is_io_error());
    EXPECT_EQ(b.len(), 0u);
  }
  // Neither was opened, so neither a writer's wait nor a device's side
  // effect can follow.
  EXPECT_EQ(watch.opened(), std::vector<fs::path>{});
  // A regular file with one endless line stops at the line cap.
  write_file(dir / "long", std::string(3 << 20, 'a'));
  // The file is 3 MiB without a newline. The oversized line is reported as an error, and no
  // shortened part of it is kept as a glob.
  GitignoreMatcherBuilder b(dir.path());
  auto err = b.add_file(dir / "long");
  ASSERT_TRUE(err);
  EXPECT_EQ(b.len(), 0u);
}

TEST(Gitignore, SharedAcrossThreads) {
  // One matcher serves all threads without a lock, so matching must not change shared state
  // unguarded. Eight threads with 2000 rounds of four lookups make 64,000 calls.
  auto m = build("/r", {"*.o", "!keep.o", "build/", "src/**/gen_*.c"});
  std::vector<std::thread> threads;
  // The threads only count wrong answers, and the check runs once after all have been joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The offset by thread number makes the threads ask for different directories at the same
        // moment.
        std::string p = "/r/d" + std::to_string((i + t) % 7) + "/x.o";
        if (!m.match_path(p, false).is_ignore()) ++wrong;
        if (!m.match_path("/r/keep.o", false).is_whitelist()) ++wrong;
        if (!m.match_path("/r/src/a/b/gen_x.c", false).is_ignore()) ++wrong;
        // src/a.c lies under src but lacks the gen_ prefix, so no line applies.
        if (!m.match_path("/r/src/a.c", false).is_none()) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
