// The review context against git itself: diff text, contents, marks,
// untracked files, submodules, the size limits and the scopes.
#include "tolmek_util/gather.hpp"

#include <gmock/gmock.h>

#include <map>

#include "base/utf8.hpp"
#include "test_support.hpp"
#include "tolmek_util/changed_files.hpp"
#include "tolmek_util/diff_text.hpp"
#include "tolmek_util/file_processing.hpp"
#include "tolmek_util/submodules.hpp"

namespace tolmek_util::diff {
namespace {

using namespace tolmek_test;
using ::testing::ElementsAre;

// The trailing space lets a test append its revisions directly. Colour and prefixes are spelled
// out so that a user's git configuration cannot change the expected text. A default GatherIncludes
// has to match this command, -U10 included.
constexpr const char* kDiffArgs =
    "git diff -U10 --no-color --src-prefix=a/ --dst-prefix=b/ --submodule=diff --ignore-submodules=none ";
constexpr std::uint64_t MiB = 1048576;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failure is recorded with its full report, then an empty result is returned and the test goes
// on. Callers that index into the files therefore assert the count first.
GatherResult gather_ok(const fs::path& repo, DiffScope scope, GatherIncludes includes) {
  auto result = run([=] { return gather(repo, scope, includes); });
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().report());
  return result ? *result : GatherResult{};
}

// An absent filter lists everything, while an empty set is a filter that nothing tracked passes,
// so the two must stay distinct. As in gather_ok, a failure is recorded and yields an empty list.
std::vector<ChangedFile> changed_ok(const fs::path& repo, DiffScope scope,
                                    std::optional<std::unordered_set<std::string>> filter = {}, bool submodules = true,
                                    bool untracked = true) {
  auto result = run([=] { return gather_changed_files(repo, scope, submodules, untracked, filter); });
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().report());
  return result ? *result : std::vector<ChangedFile>{};
}

const GitFile* find(const std::vector<GitFile>& files, const std::string& path) {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

// Returns the first captured event with this prefix, fields included, or an empty string. Because
// the first one wins, tests clear the events before the call whose log line they check.
std::string event_with(CapturedEvents& events, std::string_view message) {
  for (const auto& e : events.messages())
    if (e.starts_with(message)) return e;
  return {};
}

TEST(UntrackedDiffText, ByteForByte) {
  const std::string head = "diff --git a/p b/p\nnew file mode 100644\nindex 00000000000..b6b7bab01f4\n--- /dev/null\n+++ b/p\n";
  // The hunk header counts the added lines. A carriage return goes away when a newline follows it
  // directly: "a\r\nb\r" has two lines, and the second keeps its "\r". A missing final newline is
  // supplied without a marker, so "a" and "a\n" give the same text, and empty content still gets a
  // hunk, with count 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "@@ -0,0 +1,0 @@\n"},
      {"a\n", "@@ -0,0 +1,1 @@\n+a\n"},
      {"a", "@@ -0,0 +1,1 @@\n+a\n"},
      {"a\n\nb", "@@ -0,0 +1,3 @@\n+a\n+\n+b\n"},
      {"a\r\nb\r", "@@ -0,0 +1,2 @@\n+a\n+b\r\n"},
      {"a\rb\n", "@@ -0,0 +1,1 @@\n+a\rb\n"},
  };
  for (const auto& [content, body] : cases) {
    std::string out = "X";
    untracked_file_diff_text("p", content, out);
    EXPECT_EQ(out, "X" + head + body) << content;
  }
}

TEST(Submodules, NamesFromConfig) {
  // The name is what stands between "submodule." and ".path", so it may hold dots itself, as
  // "v1.2" does. Dropped are other keys, an empty name, an absolute one, and names with a "." or
  // ".." component. A carriage return at a line's end and a missing final newline do no harm.
  const auto names = submodule_names_from_config(
      "submodule.libs/a.path\nsubmodule.b.url\nsubmodule.vendor-x.path\r\nsubmodule.v1.2.path\nother.path\n"
      "submodule..path\nsubmodule.../x.path\nsubmodule.a/../b.path\nsubmodule./abs.path\nsubmodule.a/./b.path\n"
      "submodule.last.path");
  EXPECT_EQ(names, (SubmodulePaths{"libs/a", "vendor-x", "v1.2", "last"}));

  // A real .gitmodules: a name leading out of the repository starts no work.
  TempDir dir;
  sh(dir.path(),
     "git init -q r && cd r && printf '[submodule \"../x\"]\\n\\tpath = x\\n[submodule \"ok\"]\\n\\tpath = ok\\n' > "
     ".gitmodules");
  EXPECT_EQ(run([&] { return list_submodule_paths(dir / "r"); }), (SubmodulePaths{"ok"}));
  EXPECT_EQ(run([&] { return list_submodule_paths(dir.path()); }), SubmodulePaths{});
}

TEST(Submodules, CheckedOutAreThoseWithAGitEntry) {
  // A ".git" directory, a gitfile and even a dangling link mark a checked-out
  // submodule; a missing directory, or one without ".git", does not.
  TempDir dir;
  sh(dir.path(),
     "mkdir -p r/dir/.git r/file r/link r/bare && : > r/file/.git && ln -s nowhere r/link/.git");
  const auto kept = run([&] {
    return checked_out_submodules(dir / "r", {"link", "missing", "dir", "bare", "file"});
  });
  EXPECT_EQ(kept, (std::vector<std::string>{"link", "dir", "file"}));
}

TEST(Submodules, ChangesFromDiffText) {
  const SubmodulePaths set{"libs/a", "b"};
  // The value is the commit on the left of the range for a moved submodule and absent for one with
  // modified content. When both lines name the same submodule the later one decides, as the two
  // cases with swapped order show. Untracked content alone makes no entry, a path outside the set
  // is ignored, and the last case shows that a match need not begin at the start of a line.
  const std::vector<std::pair<std::string, SubmoduleChanges>> cases = {
      {"Submodule libs/a contains modified content\n", {{"libs/a", std::nullopt}}},
      {"Submodule libs/a 1a2b3c4..5d6e7f8:\n", {{"libs/a", "1a2b3c4"}}},
      {"Submodule libs/a 1a2b3c4...5d6e7f8:\n", {{"libs/a", "1a2b"}}},
      {"Submodule libs/a 1a2b3c4..5d6e7f8:\nSubmodule libs/a contains modified content\n", {{"libs/a", std::nullopt}}},
      {"Submodule libs/a contains modified content\nSubmodule libs/a 1a2b3c4..5d6e7f8:\n", {{"libs/a", "1a2b3c4"}}},
      {"Submodule libs/a contains untracked content\n", {}},
      {"Submodule other 1a2b3c4..5d6e7f8:\n", {}},
      {"x Submodule b 0a..0b\n", {{"b", "0a"}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_submodule_changes(text, set), expected) << text;
  EXPECT_TRUE(parse_submodule_changes("Submodule libs/a 1a2b3c4..5d6e7f8:\n", {}).empty());
}

TEST(ErrorReport, CausesBelowTheContextLine) {
  EXPECT_EQ(Error("top").report(), "top");
  // A single cause has no number and is indented by four spaces; the newline ending git's message
  // is kept, so the report ends in an indented empty line. Two causes are numbered from 0, and a
  // cause's second line is indented by seven spaces to stand under its text.
  EXPECT_EQ(Error("top", Error("git failed: fatal: x\n")).report(), "top\n\nCaused by:\n    git failed: fatal: x\n    ");
  EXPECT_EQ(Error("top", Error("a", Error("b\nc"))).report(), "top\n\nCaused by:\n    0: a\n    1: b\n       c");
}

TEST(DebugTexts, ScopesAndLimits) {
  // These defaults, 1 MiB per file, 4 MiB in total and 1 MiB of diff, are the numbers that the
  // file sizes in the Limits test are built around.
  EXPECT_EQ(debug_text(ContextLimits{}),
            "ContextLimits { max_file_size: 1048576, max_total_size: 4194304, max_diff_size: 1048576 }");
  EXPECT_EQ(debug_text(DiffScope{WorktreeScope{}}), "Worktree { base_sha: None }");
  EXPECT_EQ(debug_text(DiffScope{CommitVsBaseScope{"h", "b\""}}),
            "CommitVsBase { head_sha: \"h\", base_sha: Some(\"b\\\"\") }");
  EXPECT_EQ(debug_text(DiffScope{SingleCommitScope{"c"}}), "SingleCommit(\"c\")");
  EXPECT_EQ(debug_text(DiffScope{WorktreeScope{"b"}}, true), "Worktree {\n    base_sha: Some(\n        \"b\",\n    ),\n}");
  EXPECT_EQ(debug_text(DiffScope{SingleCommitScope{"c"}}, true), "SingleCommit(\n    \"c\",\n)");
  EXPECT_EQ(log_name(DiffScope{CommitVsBaseScope{}}), "commit_vs_base");
}

// A repository on main with tracked, deleted, renamed, staged, generated and
// untracked files.
class WorktreeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // gen.txt has the attribute with the value true and set.txt has it merely set, which git
    // reports differently. new.c keeps the 40 lines of old.c and gains one, so git sees a rename.
    // u1.txt has a carriage return and no final newline, u2.txt is empty, and added.txt is staged
    // and so belongs to the tracked diff.
    sh(dir.path(),
       "git init -q -b main r && cd r\n"
       "printf 'gen.txt linguist-generated=true\\nset.txt linguist-generated\\n' > .gitattributes\n"
       "printf 'one\\ntwo\\n' > m.txt && printf 'gone\\n' > d.txt && seq 1 40 > old.c\n"
       "printf 'g\\n' > gen.txt && printf 's\\n' > set.txt\n"
       "git add . && git commit -qm base\n"
       "printf 'one\\n2\\n' > m.txt && rm d.txt && git mv old.c new.c && echo 41 >> new.c\n"
       "printf 'g2\\n' > gen.txt && printf 's2\\n' > set.txt\n"
       "printf 'added\\n' > added.txt && git add added.txt\n"
       "printf 'hello\\r\\nworld' > u1.txt && : > u2.txt && mkdir dir && printf 'x\\n' > dir/u3.txt\n"
       "echo outside > ../outside.txt && ln -s ../outside.txt link-out\n");
    repo = dir / "r";
    // No commit follows this one on main, so it is also the merge base of main and HEAD, which an
    // empty WorktreeScope compares with.
    base = trimmed(sh(repo, "git rev-parse HEAD"));
  }
  TempDir dir;
  fs::path repo;
  std::string base;
};

TEST_F(WorktreeFixture, BeforeContextMatchesGit) {
  const GatherResult r = gather_ok(repo, WorktreeScope{}, GatherIncludes{});
  // The tracked diff, then the untracked files in git's order; the symbolic
  // link to a file outside the repository is left out.
  std::string expected = sh(repo, kDiffArgs + base);
  untracked_file_diff_text("dir/u3.txt", "x\n", expected);
  untracked_file_diff_text("u1.txt", "hello\r\nworld", expected);
  untracked_file_diff_text("u2.txt", "", expected);
  EXPECT_EQ(r.diff_text, expected);
  EXPECT_EQ(r.diff_text.find("outside"), std::string::npos);

  // The synthetic diffs of non-empty files apply to a clean checkout.
  sh(dir.path(), "git clone -q r clean");
  std::string patches;
  untracked_file_diff_text("dir/u3.txt", "x\n", patches);
  untracked_file_diff_text("u1.txt", "hello\r\nworld", patches);
  write_file(dir / "untracked.patch", patches);
  sh(dir / "clean", "git apply --check ../untracked.patch");

  std::vector<std::string> paths;
  for (const auto& f : r.files) paths.push_back(f.path);
  // git's rename detection lists the rename under its new path only.
  EXPECT_EQ(paths, (std::vector<std::string>{"added.txt", "d.txt", "gen.txt", "m.txt", "new.c", "set.txt"}));
  for (const auto& f : r.files) {
    // The trailing true keeps the shell command's status at zero when the path is not in the base
    // commit. That is so for added.txt and for new.c: the base knows the latter as old.c, and the
    // context looks up the new path, so a renamed file has no content here.
    const std::string exists = sh(repo, "git cat-file -e " + base + ":" + f.path + " 2>/dev/null && echo yes || true");
    if (exists == "yes\n") {
      ASSERT_TRUE(f.content) << f.path;
      EXPECT_EQ(*f.content, sh(repo, "git show " + base + ":" + f.path)) << f.path;
    } else {
      EXPECT_FALSE(f.content) << f.path;
    }
    // git prints "true" for gen.txt but "set" for set.txt, and the mark follows the first alone,
    // so a bare attribute does not count as generated.
    const std::string attr = sh(repo, "git check-attr linguist-generated -- " + f.path);
    EXPECT_EQ(f.is_auto_generated, attr == f.path + ": linguist-generated: true\n") << f.path;
  }
  EXPECT_TRUE(find(r.files, "gen.txt")->is_auto_generated);
  EXPECT_FALSE(find(r.files, "set.txt")->is_auto_generated);
  EXPECT_TRUE(r.rules.empty());
}

TEST_F(WorktreeFixture, AfterContextReadsTheDisk) {
  write_file(repo / ".dorvil/TOLMEK.md", "root rules\n");
  GatherIncludes includes;
  includes.file_content_source = ContentSource::After;
  includes.context_lines = 0;
  const GatherResult r = gather_ok(repo, WorktreeScope{}, includes);
  // With After contents the untracked files stay out of the diff text and become records in
  // r.files instead, the reverse of the Before case.
  EXPECT_EQ(r.diff_text, sh(repo, "git diff -U0 --no-color --src-prefix=a/ --dst-prefix=b/ --submodule=diff "
                                  "--ignore-submodules=none " + base));
  for (const auto& f : r.files) {
    if (f.path == "d.txt") {
      EXPECT_FALSE(f.content) << f.path;
    } else {
      ASSERT_TRUE(f.content) << f.path;
      EXPECT_EQ(*f.content, read_file(repo / f.path)) << f.path;
    }
  }
  // Untracked files come last, as records with their bytes.
  ASSERT_GE(r.files.size(), 3u);
  // The list ends with dir/u3.txt, u1.txt, u2.txt. Had link-out been listed, it would stand
  // between the first two and shift this index.
  EXPECT_EQ(r.files[r.files.size() - 3].path, "dir/u3.txt");
  EXPECT_EQ(*r.files.back().content, "");
  EXPECT_EQ(r.rules, (std::vector<std::string>{"root rules"}));

  // Without untracked files or rules.
  includes.untracked = false;
  includes.tolmek_rules = false;
  const GatherResult bare = gather_ok(repo, WorktreeScope{}, includes);
  // The six are the tracked changes. The rules file is itself untracked, so it drops out along
  // with the other untracked files.
  EXPECT_EQ(bare.files.size(), 6u);
  EXPECT_TRUE(bare.rules.empty());
}

TEST_F(WorktreeFixture, NoMergeBaseGivesUntrackedFilesOnly) {
  // Without main and without an origin no default branch is found, so there is no commit to
  // compare with and no tracked change can be listed.
  sh(repo, "git branch -q -m main dev");
  GatherIncludes includes;
  // Turning untracked files off has no effect without a merge base: they are still gathered, here
  // and in the listing below.
  includes.untracked = false;
  const GatherResult r = gather_ok(repo, WorktreeScope{}, includes);
  std::string expected;
  untracked_file_diff_text("dir/u3.txt", "x\n", expected);
  untracked_file_diff_text("u1.txt", "hello\r\nworld", expected);
  untracked_file_diff_text("u2.txt", "", expected);
  EXPECT_EQ(r.diff_text, expected);
  EXPECT_TRUE(r.files.empty());
  const auto listed = changed_ok(repo, WorktreeScope{}, std::nullopt, true, false);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_FALSE(listed[0].before_path);
  EXPECT_EQ(listed[1].after_path, "u1.txt");
}

TEST(Scopes, BranchAndSingleCommit) {
  TempDir dir;
  // feature and main part at the root commit, so the root is their merge base, and main's later
  // file h must not show up in the branch's diff. g is added by hand because commit -a skips files
  // that git does not track yet.
  sh(dir.path(),
     "git init -q -b main r && cd r && echo 1 > f && git add f && git commit -qm root\n"
     "git checkout -q -b feature && echo 2 > f && echo n > g && git add g && git commit -qam feat\n"
     "git checkout -q main && echo 3 > h && git add h && git commit -qm main2 && git checkout -q feature\n");
  const fs::path repo = dir / "r";
  const std::string merge_base = trimmed(sh(repo, "git merge-base main feature"));
  const std::string feature = trimmed(sh(repo, "git rev-parse feature"));
  GatherIncludes includes;
  const GatherResult branch = gather_ok(repo, CommitVsBaseScope{"feature", std::nullopt}, includes);
  EXPECT_EQ(branch.diff_text, sh(repo, kDiffArgs + merge_base + " feature"));
  ASSERT_EQ(branch.files.size(), 2u);
  EXPECT_EQ(*branch.files[0].content, "1\n");

  // The root commit against the empty tree; after contents at the commit.
  const std::string root = trimmed(sh(repo, "git rev-list --max-parents=0 HEAD"));
  const std::string empty_tree = trimmed(sh(repo, "git hash-object -t tree /dev/null"));
  includes.file_content_source = ContentSource::After;
  const GatherResult single = gather_ok(repo, SingleCommitScope{root}, includes);
  EXPECT_EQ(single.diff_text, sh(repo, kDiffArgs + empty_tree + " " + root));
  ASSERT_EQ(single.files.size(), 1u);
  EXPECT_EQ(*single.files[0].content, "1\n");

  // Changed files of the branch: both sides through the object store.
  const auto changed = changed_ok(repo, CommitVsBaseScope{feature, merge_base});
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].before_content, "1\n");
  EXPECT_EQ(changed[0].after_content, "2\n");
  EXPECT_FALSE(changed[1].before_path);

  // An unknown head: git's own message below the operation's.
  auto unknown = run([=] { return gather(repo, CommitVsBaseScope{"nope", std::nullopt}, GatherIncludes{}); });
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().message(), ::testing::StartsWith("Error when executing 'git' (exit 128): fatal: "));
  // After the rename no default branch is left. A commit scope treats that as an error, where a
  // worktree scope falls back to the untracked files.
  sh(repo, "git branch -q -m main trunk");
  auto none = run([=] { return gather(repo, CommitVsBaseScope{"feature", std::nullopt}, GatherIncludes{}); });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no branches available in local repository");
}

TEST(Scopes, ShallowCloneMergeBaseByObjectIds) {
  // main: c1 - c2, feature: c1 - c3; the clone holds main one deep and
  // feature two deep, so git alone cannot find the merge base c1.
  TempDir dir;
  sh(dir.path(),
     "git init -q -b main origin && cd origin && echo 1 > f && git add f && git commit -qm c1\n"
     "echo 2 > f && git commit -qam c2 && git checkout -q -b feature HEAD~1 && echo 3 > g && git add g\n"
     "git commit -qm c3 && git checkout -q main && cd ..\n"
     "git clone -q --depth 1 --branch main file://$PWD/origin shallow\n"
     "git -C shallow fetch -q --depth 2 origin feature:refs/remotes/origin/feature\n"
     "echo 4 > shallow/f\n");
  const fs::path repo = dir / "shallow";
  const std::string c1 = trimmed(sh(dir / "origin", "git rev-parse main~1"));
  EXPECT_EQ(sh(repo, "git merge-base HEAD origin/feature || echo exit $?"), "exit 1\n");
  // The base is passed by name, and the comparison must still start at c1. The file count tells
  // the difference: against c1 just f changes, from 1 to 4, while against origin/feature itself g
  // would be listed as deleted.
  const GatherResult r = gather_ok(repo, WorktreeScope{"origin/feature"}, GatherIncludes{});
  EXPECT_EQ(r.diff_text, sh(repo, kDiffArgs + c1));
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(*r.files[0].content, "1\n");
}

TEST(Scopes, GeneratedMarksOfACommitComeFromItsAttributes) {
  // The commits mark old.gen generated; the working tree marks new.gen instead.
  TempDir dir;
  sh(dir.path(),
     "git init -q -b main r && cd r && echo 1 > old.gen && echo 1 > new.gen && echo 1 > plain.txt\n"
     "echo 'old.gen linguist-generated=true' > .gitattributes && git add -A && git commit -qm root\n"
     "git checkout -q -b feature && echo 2 > old.gen && echo 2 > new.gen && echo 2 > plain.txt\n"
     "git commit -qam feat && echo 'new.gen linguist-generated=true' > .gitattributes\n");
  const fs::path repo = dir / "r";
  const auto marked_at = [&](const std::string& revision, const std::string& path) {
    return git_marks_generated(repo, path, revision);
  };
  // These two checks prove that the expected marks come from the commit's attributes and not from
  // the edited file, since the two disagree on both paths.
  ASSERT_TRUE(marked_at("feature", "old.gen"));
  ASSERT_FALSE(marked_at("feature", "new.gen"));

  const auto marks = [](const GatherResult& r) {
    std::map<std::string, bool> out;
    for (const auto& f : r.files) out[f.path] = f.is_auto_generated;
    return out;
  };
  const std::map<std::string, bool> at_feature = {
      {"new.gen", marked_at("feature", "new.gen")},
      {"old.gen", marked_at("feature", "old.gen")},
      {"plain.txt", marked_at("feature", "plain.txt")}};
  EXPECT_EQ(marks(gather_ok(repo, SingleCommitScope{"feature"}, GatherIncludes{})), at_feature);
  EXPECT_EQ(marks(gather_ok(repo, CommitVsBaseScope{"feature", "main"}, GatherIncludes{})), at_feature);
  // The working tree's scope keeps the working tree's marks.
  GatherIncludes tracked_only;
  tracked_only.untracked = false;
  // The two .gen marks are swapped compared with the commit scopes, and .gitattributes is listed
  // too, since its edit is part of the working tree's changes.
  const std::map<std::string, bool> in_worktree = {
      {".gitattributes", false}, {"new.gen", true}, {"old.gen", false}, {"plain.txt", false}};
  EXPECT_EQ(marks(gather_ok(repo, WorktreeScope{"main"}, tracked_only)), in_worktree);
}

// `git diff --name-status -M -z` parsed the way the listing is specified.
std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> name_status(const fs::path& repo,
                                                                                          const std::string& revs) {
  // With -z the paths are unquoted and each field ends in a NUL, which the split below relies on.
  // A record is a status and one path, or two paths for a rename: R087, src/a.c, src/b.c.
  const std::string out = sh(repo, "git diff --name-status -M -z " + revs);
  std::vector<std::string> fields;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t nul = out.find('\0', start);
    fields.push_back(out.substr(start, nul - start));
    start = nul + 1;
  }
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> rows;
  for (std::size_t i = 0; i < fields.size();) {
    const char kind = fields[i][0];
    const bool two = kind == 'R' || kind == 'C';
    const std::string a = fields[i + 1], b = two ? fields[i + 2] : "";
    i += two ? 3 : 2;
    // A path that is not valid UTF-8 drops the whole row, and a rename needs both paths valid. The
    // index has already moved on, so skipping cannot stall the loop. A status without a case
    // below, such as T for a type change, adds no row either.
    if (!base::is_valid_utf8(a) || (two && !base::is_valid_utf8(b))) continue;
    if (kind == 'M') rows.push_back({a, a});
    if (kind == 'A') rows.push_back({std::nullopt, a});
    if (kind == 'D') rows.push_back({a, std::nullopt});
    if (two) rows.push_back({a, b});
  }
  return rows;
}

TEST(ChangedFiles, MatchNameStatusWithFilters) {
  TempDir dir;
  sh(dir.path(),
     "git init -q -b main r && cd r && mkdir src && seq 1 17 > src/a.c && seq 1 30 > src/x.c && echo t > t.txt\n"
     "echo m > m.txt && echo d > d.txt && printf 'b\\n' > \"$(printf 'bad\\377')\" && git add . && git commit -qm 1\n"
     "git mv src/a.c src/b.c && echo extra >> src/b.c && rm t.txt && ln -s m.txt t.txt && echo m2 > m.txt\n"
     "git rm -q d.txt && printf 'b2\\n' > \"$(printf 'bad\\377')\" && echo n > n.txt && git add -A && git commit -qm 2\n");
  const fs::path repo = dir / "r";
  // These two checks pin the setup: 17 lines kept and one added must count as a rename, and t.txt,
  // a file turned into a symbolic link, as a type change. If git saw them differently, the
  // comparison below would miss those cases.
  EXPECT_THAT(sh(repo, "git diff --name-status -M HEAD~1 HEAD"), ::testing::HasSubstr("R087"));
  EXPECT_THAT(sh(repo, "git diff --name-status -M HEAD~1 HEAD"), ::testing::HasSubstr("T\tt.txt"));
  const std::string head = trimmed(sh(repo, "git rev-parse HEAD"));
  const auto listed = changed_ok(repo, SingleCommitScope{head});
  const auto expected = name_status(repo, "HEAD~1 HEAD");
  // Four rows remain: d.txt deleted, m.txt modified, n.txt added and src/a.c renamed to src/b.c.
  // The type change and the path with the byte 0xFF drop out. The loop compares by index, so the
  // order has to agree as well.
  ASSERT_EQ(listed.size(), expected.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].before_path, expected[i].first);
    EXPECT_EQ(listed[i].after_path, expected[i].second);
    if (listed[i].before_path) {
      EXPECT_EQ(listed[i].before_content, sh(repo, "git show HEAD~1:" + *listed[i].before_path));
    }
    if (listed[i].after_path) {
      EXPECT_EQ(listed[i].after_content, sh(repo, "git show HEAD:" + *listed[i].after_path));
    }
  }

  using Set = std::unordered_set<std::string>;
  const std::vector<std::pair<Set, std::vector<std::string>>> filters = {
      {{"src/a.c"}, {}},        // a rename is tested by its new path only
      {{"src/b.c", "m.txt"}, {"m.txt", "src/b.c"}},
      {{}, {}},
      {{"n.txt", "zzz"}, {"n.txt"}},
  };
  for (const auto& [set, paths] : filters) {
    std::vector<std::string> got;
    // The after path is dereferenced, so the filters name no deleted file such as d.txt.
    for (const auto& f : changed_ok(repo, SingleCommitScope{head}, set)) got.push_back(*f.after_path);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, paths);
  }
}

TEST(Limits, Table) {
  TempDir dir;
  auto& events = CapturedEvents::install();
  sh(dir.path(),
     "git init -q -b main r && cd r && head -c 1048576 /dev/zero > b1 && head -c 1048575 /dev/zero > b2\n"
     "git add . && git commit -qm 1\n"
     "echo x >> b1 && echo x >> b2\n");
  const fs::path repo = dir / "r";
  const std::string base = trimmed(sh(repo, "git rev-parse HEAD"));

  // A blob of exactly max_file_size is too large; one byte less is read.
  {
    const GatherResult r = gather_ok(repo, WorktreeScope{}, GatherIncludes{});
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_FALSE(r.files[0].content);
    EXPECT_EQ(r.files[1].content->size(), 1048575u);
  }

  // Discovery: the sum may reach twice max_total_size; the entry that passes
  // it is dropped and still counted.
  sh(repo,
     "git commit -qam 2 && head -c 4194304 /dev/zero > a1 && head -c 4194304 /dev/zero > a2 && echo > a3\n"
     "git add a1 a2 a3\n");
  {
    events.clear();
    // a1 and a2 have 4194304 bytes each, together exactly twice the total limit, so both stay. a3
    // has one byte: the sum becomes 8388609 and a3 is left out. The logged byte count includes it,
    // the file count does not.
    const auto listed = changed_ok(repo, WorktreeScope{}, std::nullopt, false, false);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].after_path, "a2");
    EXPECT_EQ(event_with(events, "built before/after"),
              "built before/after file payloads changed_file_count=2 total_loaded_bytes=8388609 truncated=true");
  }

  // Per-file processing: a content over the running total sets truncated,
  // later paths are listed without content.
  sh(repo, "git commit -qm 3 && head -c 3145728 /dev/zero > c1 && head -c 2097152 /dev/zero > c2 && echo > c3\n"
           "git add c1 c2 c3\n");
  {
    events.clear();
    GatherIncludes includes;
    includes.file_content_source = ContentSource::After;
    includes.untracked = false;
    // c1 is 3 MiB, three times max_file_size, and is still read, so the per-file limit does not
    // apply here. Adding c2 would make 5 MiB against a total of 4, so it gets no content, and
    // neither does c3, though its single byte would fit. The logged total stays at c1's size.
    const GatherResult r = gather_ok(repo, WorktreeScope{}, includes);
    ASSERT_EQ(r.files.size(), 3u);
    EXPECT_EQ(r.files[0].content->size(), 3145728u);
    EXPECT_FALSE(r.files[1].content);
    EXPECT_FALSE(r.files[2].content);
    EXPECT_EQ(event_with(events, "built git file payloads"),
              "built git file payloads changed_file_count=3 total_loaded_bytes=3145728 truncated=true");
  }

  // Untracked files: exactly max_file_size is kept, one more byte skipped;
  // the file that passes max_total_size stops the listing.
  sh(repo,
     "git commit -qm 4 && head -c 1048577 /dev/zero > u0\n"
     "for i in 1 2 3 4; do head -c 1048576 /dev/zero > u$i; done && echo -n y > u5 && echo -n z > u6\n");
  {
    events.clear();
    // u0 is one byte too large and is passed over without ending the listing. u1 to u4 add up to
    // exactly 4194304 bytes, which is allowed. The byte of u5 makes 4194305, so u5 is dropped and
    // the listing ends before u6, yet the logged sum still has that byte.
    const auto listed = run([=] { return find_untracked_files(repo, ContextLimits{}); });
    std::vector<std::string> paths;
    ASSERT_TRUE(listed) << listed.error().message();
    for (const auto& f : *listed) paths.push_back(*f.after_path);
    EXPECT_EQ(paths, (std::vector<std::string>{"u1", "u2", "u3", "u4"}));
    EXPECT_THAT(event_with(events, "collected untracked"), ::testing::HasSubstr("accumulated_bytes=4194305"));
  }

  // The diff text is cut when the next line would reach max_diff_size.
  sh(repo, "rm u* && printf 'a\\nb\\nc\\n' > t && git add t && git commit -qm 5 && printf 'a\\nB\\nc\\n' > t");
  const std::string full = sh(repo, std::string(kDiffArgs) + "HEAD");
  for (const auto& [limit, truncated, text] :
       std::vector<std::tuple<std::uint64_t, bool, std::string>>{
           {full.size(), false, full}, {full.size() - 1, true, full.substr(0, full.size() - 2)}}) {
    auto request = std::make_shared<const GatherRequest>(GatherRequest{
        .repo_path = repo, .base_rev = "HEAD", .head_rev = {}, .limits = {1048576, 4194304, limit}, .includes = {}});
    auto out = run([=] { return calculate_git_diff_internal(request); });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->truncated, truncated);
    // The cut falls between lines. In the truncated case the expected text has already lost "c\n",
    // and going back to the previous newline removes the rest of the line " c". The full text ends
    // in a newline and stays as it is.
    EXPECT_EQ(out->text, text.substr(0, text.rfind('\n') + 1));
  }
  auto bad = std::make_shared<const GatherRequest>(GatherRequest{
      .repo_path = repo, .base_rev = "nope", .head_rev = {}, .limits = {}, .includes = {}});
  auto failed = run([=] { return calculate_git_diff_internal(bad); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("git diff exited with non-zero status code 128:\nfatal: "));
}

TEST(Submodules, MovedDirtyAndBroken) {
  TempDir dir;
  // Each pair is split at the colon into source repository and path. git refuses local file
  // sources for submodules by default, hence protocol.file.allow. Afterwards libs/a is clean on a
  // new commit, vendor-b has an edited and an untracked file on its old commit, and the directory
  // of sc is gone.
  sh(dir.path(),
     "for s in sa sb sc; do git init -q -b main $s && (cd $s && seq 1 5 > f && git add f && git commit -qm 1); done\n"
     "git init -q -b main sup && cd sup && echo top > top.txt && git add top.txt\n"
     "for s in sa:libs/a sb:vendor-b sc:sc; do git -c protocol.file.allow=always submodule -q add ../${s%%:*} ${s#*:}; done\n"
     "git commit -qm s\n"
     "(cd libs/a && seq 1 6 > f && git commit -qam 2)\n"
     "echo dirty >> vendor-b/f && echo note > vendor-b/notes.txt\n"
     "rm -rf sc && echo new > top-untracked.txt\n");
  const fs::path repo = dir / "sup";
  const std::string base = trimmed(sh(repo, "git rev-parse HEAD"));
  const std::string diff = sh(repo, kDiffArgs + base);

  // The change map agrees with ripgrep over the same text.
  write_file(dir / "diff.txt", diff);
  // The three groups are the dirty path, the moved path and the old commit; a group that took no
  // part in the match prints as nothing. A dirty line gives "vendor-b||", a moved one "|libs/a|"
  // followed by the commit.
  const std::string rg = sh(dir.path(), "rg -o -N --no-filename -r '$1|$2|$3' '" +
                                            std::string(kSubmoduleStatusPattern) + "' diff.txt");
  SubmoduleChanges from_rg;
  std::istringstream lines(rg);
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find('|'), second = line.find('|', first + 1);
    const std::string dirty = line.substr(0, first), moved = line.substr(first + 1, second - first - 1);
    if (!dirty.empty()) from_rg[dirty] = std::nullopt;
    else from_rg[moved] = line.substr(second + 1);
  }
  const SubmodulePaths paths = run([=] { return list_submodule_paths(repo); }).value();
  EXPECT_EQ(paths, (SubmodulePaths{"libs/a", "vendor-b", "sc"}));
  EXPECT_EQ(parse_submodule_changes(diff, paths), from_rg);
  // Without this count, two empty maps would pass as agreement.
  EXPECT_EQ(from_rg.size(), 3u);

  GatherIncludes includes;
  includes.file_content_source = ContentSource::After;
  const GatherResult r = gather_ok(repo, WorktreeScope{}, includes);
  std::map<std::string, std::optional<std::string>> files;
  for (const auto& f : r.files) files[f.path] = f.content;
  // Files inside a submodule carry its path as prefix. libs/a/f shows up because the diff of the
  // outer repository spans the move to the new commit. sc has no directory left to read, so it
  // adds no file.
  EXPECT_EQ(files, (std::map<std::string, std::optional<std::string>>{
                       {"libs/a/f", "1\n2\n3\n4\n5\n6\n"},
                       {"vendor-b/f", "1\n2\n3\n4\n5\ndirty\n"},
                       {"vendor-b/notes.txt", "note\n"},
                       {"top-untracked.txt", "new\n"}}));
  EXPECT_EQ(r.diff_text, diff);

  // The changed-file listing compares each submodule with its own HEAD.
  std::map<std::string, std::optional<std::string>> changed;
  for (const auto& f : changed_ok(repo, WorktreeScope{})) changed[f.after_path.value_or(*f.before_path)] = f.after_content;
  // libs/a/f is missing here: its change is committed, so the submodule equals its own HEAD. The
  // three submodule paths are entries of their own, without after content.
  EXPECT_EQ(changed, (std::map<std::string, std::optional<std::string>>{
                         {"vendor-b/f", "1\n2\n3\n4\n5\ndirty\n"},
                         {"vendor-b/notes.txt", "note\n"},
                         {"top-untracked.txt", "new\n"},
                         {"libs/a", std::nullopt},
                         {"vendor-b", std::nullopt},
                         {"sc", std::nullopt}}));
  std::vector<std::string> filtered;
  for (const auto& f : changed_ok(repo, WorktreeScope{}, std::unordered_set<std::string>{"vendor-b/f"}))
    filtered.push_back(*f.after_path);
  // The filter holds back tracked changes, the submodule entries among them, but untracked files
  // pass whatever it says, both at the top and inside vendor-b. Sorting makes the comparison
  // independent of the listing order.
  std::sort(filtered.begin(), filtered.end());
  EXPECT_EQ(filtered, (std::vector<std::string>{"top-untracked.txt", "vendor-b/f", "vendor-b/notes.txt"}));
}

}  // namespace
}  // namespace tolmek_util::diff
