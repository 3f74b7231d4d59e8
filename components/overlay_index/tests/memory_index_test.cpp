/*
 * Tests an index made of a fixed base, built from one commit, and an overlay that holds what has
 * changed since. Changes arrive either as file events through update or as the difference to
 * another commit through reset_to_commit; both hide outdated base documents by marking them stale
 * and give new contents numbers after the base's. The tests then ask for candidate paths and
 * compare them with known files, git or ripgrep. Candidates may include files without the literal,
 * so comparisons with those tools check only that no matching file is missing.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/utf8.hpp"
#include "test_support/index_test_util.hpp"
#include "test_support/memory_index_test_support.hpp"
#include "overlay_index/memory_index.hpp"
#include "git_access/repo_access.hpp"
#include "overlay_index/reset.hpp"

namespace varno {
namespace {

using git::testing::GitRepo;
using git::testing::shell_quote;
using testing::all_paths;
using testing::build_and_open;

// Passes the stale base documents along so that they are left out; without them, the base versions
// of changed or deleted files would still turn up.
std::set<std::string> candidate_paths(const Index& index, std::string_view literal) {
  return testing::candidate_paths(index, literal, index.stale_doc_ids());
}
using testing::lines_to_set;

// Gives each test a repository with four committed files and an index opened on that commit with
// an empty overlay. Three files share "original content" and keep.txt does not, so a query can
// tell them apart. Members are destroyed in reverse order of declaration, so the index goes before
// the handle, the pool and the directories declared ahead of it.
class OverlayIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "alpha original content\n");
    repo.write("b.txt", "bravo original content\n");
    repo.write("dir/c.txt", "charlie original content\n");
    repo.write("keep.txt", "kept unchanged content\n");
    first = repo.commit_all("first");
    handle = repo.open();
    index = open_index(first);
  }

  // Also sets `b` to the document count of the new base, so tests that open an index at another
  // commit compare against that base from then on. Returns null if the build fails, which leaves
  // `b` as it was.
  std::unique_ptr<Index> open_index(const git::Oid& commit) {
    auto base = build_and_open(*handle, commit, cache.path(), pool);
    if (!base) return nullptr;
    // Has to be read before the next line moves `base` away.
    b = base->document_count();
    return std::make_unique<Index>(repo.root(), std::move(base), std::nullopt);
  }

  GitRepo repo;
  test::ScratchDir cache;
  IndexWorkerPool pool{4};
  git::Repository handle;
  git::Oid first;
  std::unique_ptr<Index> index;
  DocId b = 0;
};

TEST_F(OverlayIndex, NewIndexAnswersLikeItsBase) {
  ASSERT_TRUE(index);
  EXPECT_EQ(b, 4u);
  EXPECT_EQ(index->document_count(), b);
  EXPECT_EQ(index->commit_id(), first.bytes);
  EXPECT_EQ(index->recorded_commit_id(), first.bytes);
  EXPECT_FALSE(index->is_modified());
  EXPECT_FALSE(index->is_bare());
  EXPECT_FALSE(index->has_definitions());
  EXPECT_EQ(index->definitions(), nullptr);
  EXPECT_EQ(index->hasher().id(), index->base().hasher().id());
  EXPECT_EQ(all_paths(*index), (std::set<std::string>{"a.txt", "b.txt", "dir/c.txt", "keep.txt"}));
  EXPECT_EQ(candidate_paths(*index, "original content"), (std::set<std::string>{"a.txt", "b.txt", "dir/c.txt"}));
}

TEST_F(OverlayIndex, UpdateAddsChangedDocumentsAndHidesTheirBaseVersions) {
  repo.write("a.txt", "alpha replacement text\n");
  repo.write("new.txt", "a freshly created file\n");
  repo.remove("b.txt");
  const PendingMap pending = {
      {"a.txt", {FileEventKind::Modified, true}},
      {"new.txt", {FileEventKind::Created, true}},
      {"b.txt", {FileEventKind::Deleted, true}},
  };
  auto added = index->update(pending, pool, std::nullopt);
  ASSERT_TRUE(added);
  // Only the modified and the created file bring a new document; the deletion just hides one. The
  // stale list also has two entries, but for a.txt and b.txt, since new.txt has no base version to
  // hide.
  EXPECT_EQ(*added, 2u);
  EXPECT_TRUE(index->is_modified());
  EXPECT_EQ(index->document_count(), b + 2);
  EXPECT_TRUE(std::is_sorted(index->stale_doc_ids().begin(), index->stale_doc_ids().end()));
  EXPECT_EQ(index->stale_doc_ids().size(), 2u);

  EXPECT_EQ(candidate_paths(*index, "replacement"), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(candidate_paths(*index, "alpha original"), (std::set<std::string>{}));
  EXPECT_EQ(candidate_paths(*index, "freshly created"), (std::set<std::string>{"new.txt"}));
  EXPECT_EQ(candidate_paths(*index, "original content"), (std::set<std::string>{"dir/c.txt"}));
  EXPECT_EQ(candidate_paths(*index, "bravo"), (std::set<std::string>{}));
  // Numbers below `b` belong to the base and those from `b` on to the overlay, so the number alone
  // tells which side answers for a path.
  EXPECT_GE(*index->doc_id_of("a.txt"), b);
  EXPECT_LT(*index->doc_id_of("keep.txt"), b);
  EXPECT_EQ(all_paths(*index), (std::set<std::string>{"a.txt", "dir/c.txt", "keep.txt", "new.txt"}));

  // A key only the overlay has: contains_all_ngrams answers through it.
  const auto keys = index->hasher().covering_ngrams("freshly created");
  // The base must fail on these keys first, or the next check would pass without the overlay
  // taking part.
  EXPECT_FALSE(index->base().contains_all_ngrams(keys));
  EXPECT_TRUE(index->contains_all_ngrams(keys));
}

TEST_F(OverlayIndex, ReplacedSlotsResolveToNoPath) {
  repo.write("a.txt", "first rewrite\n");
  ASSERT_TRUE(index->update({{"a.txt", {FileEventKind::Modified, true}}}, pool, std::nullopt));
  repo.write("a.txt", "second rewrite\n");
  ASSERT_TRUE(index->update({{"a.txt", {FileEventKind::Modified, true}}}, pool, std::nullopt));
  // Each rewrite takes a new slot: the first gets b, the second b + 1. The first slot is cleared
  // but still counted, so b resolves to no path, while b + 2 lies past the end.
  ASSERT_EQ(index->document_count(), b + 2);
  EXPECT_FALSE(index->document_path(b));
  EXPECT_EQ(index->document_path(b + 1), "a.txt");
  EXPECT_FALSE(index->document_path(b + 2));
  EXPECT_EQ(index->doc_id_of("a.txt"), b + 1);
  // The cleared slot stays in the overlay's lists; readers drop it by path.
  EXPECT_EQ(candidate_paths(*index, "first rewrite"), (std::set<std::string>{}));
  EXPECT_EQ(candidate_paths(*index, "second rewrite"), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(index->stale_doc_ids().size(), 1u) << "the base document is made stale once";
  // Deleting the path clears its live slot too.
  ASSERT_TRUE(index->update({{"a.txt", {FileEventKind::Deleted, true}}}, pool, std::nullopt));
  EXPECT_FALSE(index->doc_id_of("a.txt"));
  EXPECT_FALSE(index->document_path(b + 1));
}

TEST_F(OverlayIndex, UpdateStopsAtTheLimitWithTheNumberOfEntries) {
  PendingMap pending;
  for (int i = 0; i < 4; ++i) {
    repo.write("n" + std::to_string(i) + ".txt", "new file number " + std::to_string(i) + "\n");
    pending["n" + std::to_string(i) + ".txt"] = {FileEventKind::Created, true};
  }
  pending["keep.txt"] = {FileEventKind::Deleted, true};
  pending["a.txt"] = {FileEventKind::Deleted, true};
  auto added = index->update(pending, pool, 3);
  ASSERT_FALSE(added);
  // The error gives the size of the whole request, 4 creations and 2 deletions, and not the limit
  // of 3 or the number handled before the stop.
  EXPECT_EQ(added.error().documents, 6u);
  EXPECT_EQ(added.error().message(), "index is too large to fit in memory (6 documents)");
  // A pass that stops early may already have hidden some base documents, and the list has to be in
  // order even then.
  EXPECT_TRUE(std::is_sorted(index->stale_doc_ids().begin(), index->stale_doc_ids().end()));
  // Without a limit every entry is processed.
  auto unlimited = index->update(pending, pool, std::nullopt);
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(*unlimited, 4u);
}

TEST_F(OverlayIndex, AFullPathInternerEndsThePassWithTheLimitError) {
  std::vector<std::string> paths;
  // The loop runs up to and including kMaxSymbols, so there is one path more than the interner can
  // number. None of these files exists, which shows that the limit is met on the paths and needs
  // no file contents.
  for (std::size_t i = 0; i <= PathInterner::kMaxSymbols; ++i) paths.push_back("missing/" + std::to_string(i));
  std::vector<PendingDocument> changes;
  // The two deletions stand on either side of the point where the interner fills up. The one for
  // a.txt is carried out and the one for b.txt is never reached, which is why exactly one document
  // is stale at the end.
  changes.push_back({"a.txt", git::TreeChangeKind::Deleted});
  for (const auto& path : paths) changes.push_back({path, git::TreeChangeKind::Added});
  changes.push_back({"b.txt", git::TreeChangeKind::Deleted});
  auto batch = insert_pending_documents(*index, changes, std::nullopt);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().documents, changes.size());
  EXPECT_EQ(index->paths().size(), PathInterner::kMaxSymbols);
  EXPECT_EQ(index->stale_doc_ids().size(), 1u);
}

TEST_F(OverlayIndex, UpdatedIndexCoversRipgrepOnTheWorktree) {
  std::mt19937 rng(11);
  PendingMap pending;
  const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed"};
  for (int f = 0; f < 30; ++f) {
    std::string text;
    for (int line = 0; line < 20; ++line) {
      // Words are joined by a space about two times in three and otherwise by an underscore, so a
      // literal of two words with a space occurs in some places and not in others. The seed is
      // fixed, which makes a failure repeatable.
      for (int w = 0; w < 8; ++w) text += std::string(words[rng() % 9]) + (rng() % 3 ? " " : "_");
      text += std::to_string(rng() % 1000) + "\n";
    }
    const std::string path = "gen/f" + std::to_string(f) + ".txt";
    repo.write(path, text);
    pending[path] = {FileEventKind::Created, true};
  }
  ASSERT_TRUE(index->update(pending, pool, std::nullopt));
  for (int i = 0; i < 30; ++i) {
    std::string literal = std::string(words[rng() % 9]) + " " + words[rng() % 9];
    // Ignore rules and hidden-file skipping are turned off so that ripgrep sees the worktree's
    // files apart from .git, and sed strips a leading "./" so that its names compare equal to
    // index paths.
    const auto expected = lines_to_set(test::run("cd " + shell_quote(repo.root().string()) +
                                                 " && rg -l -F --no-ignore --hidden -g '!.git' " +
                                                 shell_quote(literal) + " | sed 's|^\\./||' || true"));
    const auto found = candidate_paths(*index, literal);
    for (const auto& path : expected) EXPECT_TRUE(found.contains(path)) << literal << " in " << path;
  }
}

// The postings the overlay's lists hold, counted in the lists themselves.
std::size_t retained_postings(const Index& index) {
  std::size_t total = 0;
  for (NgramKey key : index.overlay_ngrams().sorted_keys()) total += index.overlay_ngrams().get(key)->size();
  return total;
}

// A few hundred lines of varied words: thousands of keys.
std::string varied_text(std::mt19937& rng, int lines) {
  const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed"};
  std::string text;
  for (int line = 0; line < lines; ++line) {
    for (int w = 0; w < 6; ++w) text += std::string(words[rng() % 9]) + (rng() % 3 ? " " : "_");
    text += std::to_string(rng() % 100000) + "\n";
  }
  return text;
}

// An editor saving one file again and again: each save replaces the file's
// overlay document. What the overlay keeps must follow the live documents,
// not the number of saves, and answers stay those of the last contents.
TEST_F(OverlayIndex, RepeatedEditsKeepTheOverlayToItsLiveDocuments) {
  // Runs the same edits on a base with and one without definitions, since definitions also refer
  // to documents by number and must follow when slots are given up.
  for (const bool definitions : {false, true}) {
    SCOPED_TRACE(definitions ? "with definitions" : "without definitions");
    if (definitions) {
      IndexBuilder builder(first, make_sparse_freq_hasher(), true);
      ASSERT_TRUE(builder.build_with_git(*handle, accept_all_files(), pool));
      auto path = std::move(builder).serialize(cache.path() / "defs", 1);
      ASSERT_TRUE(path);
      auto base = deserialize_disk_index(*path);
      ASSERT_TRUE(base && (*base)->has_definitions());
      index = std::make_unique<Index>(repo.root(), std::move(*base), std::nullopt);
    } else {
      index = open_index(first);
    }
    std::mt19937 rng(7);
    repo.write("steady.c", "int steady_function(void) { return 0; }\n" + varied_text(rng, 40));
    ASSERT_TRUE(index->update({{"steady.c", {FileEventKind::Created, true}}}, pool, std::nullopt));
    const std::size_t saves = 300;
    for (std::size_t save = 0; save < saves; ++save) {
      const std::string n = std::to_string(save);
      repo.write("hot.c", "int hot_function_" + n + "(void) { return " + n + "; }\n// save_" + n + "_mark\n" +
                              varied_text(rng, 40));
      PendingMap pending = {{"hot.c", {FileEventKind::Modified, true}}};
      // A file deleted and made again now and then.
      if (save % 50 == 49) pending["a.txt"] = {save % 100 == 49 ? FileEventKind::Deleted : FileEventKind::Created, true};
      if (save % 100 == 99) repo.write("a.txt", "alpha made again\n");
      if (save % 100 == 49) repo.remove("a.txt");
      ASSERT_TRUE(index->update(pending, pool, std::nullopt));
    }

    // A fresh overlay over the same final files is the measure.
    auto fresh = open_index(first);
    ASSERT_TRUE(fresh->update({{"steady.c", {FileEventKind::Created, true}},
                               {"hot.c", {FileEventKind::Modified, true}},
                               {"a.txt", {FileEventKind::Created, true}}},
                              pool, std::nullopt));
    const std::size_t needed = retained_postings(*fresh);
    // With 300 saves this asks for 100 times the needed postings to exceed 65536. If the texts
    // were too small, the bound below could hold without anything ever having been cleaned up.
    ASSERT_GT(needed * saves / 3, std::size_t{1} << 16) << "the saves must outgrow the compaction floor";
    EXPECT_LE(retained_postings(*index), 2 * needed + (std::size_t{1} << 14));
    // The loop and the first update bring in 304 documents: 300 of hot.c, 3 of a.txt and 1 of
    // steady.c. Staying under b + 100 is only possible if the slots of replaced documents are
    // given up, not just cleared.
    EXPECT_LT(index->document_count(), b + saves / 3);

    const std::string last = std::to_string(saves - 1);
    EXPECT_EQ(candidate_paths(*index, "save_" + last + "_mark"), (std::set<std::string>{"hot.c"}));
    // The marker of the save just before the last must find nothing: its document was replaced by
    // the final update, whether or not its postings are still in the lists.
    EXPECT_EQ(candidate_paths(*index, "save_" + std::to_string(saves - 2) + "_mark"), (std::set<std::string>{}));
    EXPECT_EQ(candidate_paths(*index, "steady_function"), (std::set<std::string>{"steady.c"}));
    EXPECT_EQ(candidate_paths(*index, "alpha made again"), (std::set<std::string>{"a.txt"}));
    EXPECT_EQ(candidate_paths(*index, "alpha original"), (std::set<std::string>{}));
    EXPECT_EQ(all_paths(*index), (std::set<std::string>{"a.txt", "b.txt", "dir/c.txt", "hot.c", "keep.txt", "steady.c"}));
    // Looks each path up in both directions, because a renumbering that changed only one of them
    // would leave a number leading to the wrong file.
    for (const std::string path : {"hot.c", "steady.c", "a.txt"}) {
      const auto doc = index->doc_id_of(path);
      ASSERT_TRUE(doc) << path;
      EXPECT_EQ(index->document_path(*doc), path);
    }
    EXPECT_TRUE(std::is_sorted(index->stale_doc_ids().begin(), index->stale_doc_ids().end()));
    if (definitions) {
      auto found = index->find_definitions("hot_function_" + last, 10);
      ASSERT_TRUE(found);
      ASSERT_EQ(found->size(), 1u);
      // The definition has to carry the number hot.c has now. A number from before a renumbering
      // could point at another document or past the end.
      EXPECT_EQ(found->front().doc, *index->doc_id_of("hot.c"));
      auto steady = index->find_definitions("steady_function", 10);
      ASSERT_TRUE(steady);
      ASSERT_EQ(steady->size(), 1u);
      EXPECT_EQ(steady->front().doc, *index->doc_id_of("steady.c"));
      auto old = index->find_definitions("hot_function_0", 10);
      ASSERT_TRUE(old);
      EXPECT_TRUE(old->empty());
    }
  }
}

// --- reset

class ResetIndex : public OverlayIndex {
 protected:
  void SetUp() override {
    OverlayIndex::SetUp();
    repo.git("mv a.txt renamed.txt");
    repo.write("dir/c.txt", "charlie rewritten content\n");
    repo.write("added.txt", "delta added content\n");
    repo.remove("b.txt");
    second = repo.commit_all("second");
  }
  git::Oid second;
};

TEST_F(ResetIndex, ResetAnswersForTheOtherCommitAndBackAgain) {
  auto added = reset_to_commit(*index, *handle, second, pool, std::nullopt);
  ASSERT_TRUE(added) << added.error().message();
  // The rename counts as one deletion and one addition, so renamed.txt is added although its
  // content is already in the base as a.txt.
  EXPECT_EQ(*added, 3u);  // renamed.txt, dir/c.txt, added.txt
  EXPECT_EQ(index->commit_id(), second.bytes);
  EXPECT_EQ(index->recorded_commit_id(), second.bytes);
  EXPECT_FALSE(index->is_modified());
  EXPECT_EQ(all_paths(*index), lines_to_set(repo.git("ls-tree -r --name-only " + second.hex())));
  EXPECT_EQ(candidate_paths(*index, "alpha original"), (std::set<std::string>{"renamed.txt"}));
  EXPECT_EQ(candidate_paths(*index, "charlie"), (std::set<std::string>{"dir/c.txt"}));
  EXPECT_EQ(candidate_paths(*index, "bravo"), (std::set<std::string>{}));

  for (std::string literal : {"original content", "content", "added", "rewritten", "kept unch"}) {
    // git grep puts the commit id and a colon before each path when it searches a commit; sed
    // removes them so that the names match those of the index.
    const auto expected = lines_to_set(repo.git("grep -l -F -e " + shell_quote(literal) + " " + second.hex() +
                                                " | sed 's/^[0-9a-f]*://'", true));
    const auto found = candidate_paths(*index, literal);
    for (const auto& path : expected) EXPECT_TRUE(found.contains(path)) << literal << " in " << path;
  }

  auto back = reset_to_commit(*index, *handle, first, pool, std::nullopt);
  ASSERT_TRUE(back);
  // The target is the base's own commit, so there is no difference to load: nothing is added, no
  // base document stays hidden and the count falls back to `b`.
  EXPECT_EQ(*back, 0u);
  EXPECT_EQ(index->commit_id(), first.bytes);
  EXPECT_EQ(index->document_count(), b);
  EXPECT_TRUE(index->stale_doc_ids().empty());
  EXPECT_EQ(all_paths(*index), lines_to_set(repo.git("ls-tree -r --name-only " + first.hex())));
}

TEST_F(ResetIndex, ResetForgetsStaleDocumentsOfTheEarlierOverlay) {
  repo.write("keep.txt", "worktree edit\n");
  // Hides the base version of keep.txt. The later reset goes to a commit where that file is the
  // same as in the base, so the mark must be lifted and the committed text found again, although
  // the worktree still holds the edit.
  ASSERT_TRUE(index->update({{"keep.txt", {FileEventKind::Modified, true}}}, pool, std::nullopt));
  ASSERT_EQ(candidate_paths(*index, "kept unchanged"), (std::set<std::string>{}));
  ASSERT_TRUE(reset_to_commit(*index, *handle, second, pool, std::nullopt));
  EXPECT_EQ(candidate_paths(*index, "kept unchanged"), (std::set<std::string>{"keep.txt"}));
}

TEST_F(ResetIndex, DeletionOnlyDiffAddsNothingButHidesTheFiles) {
  repo.remove("keep.txt");
  const auto third = repo.commit_all("third");
  // Build the base at `second` so that the diff holds one deletion.
  index = open_index(second);
  auto added = reset_to_commit(*index, *handle, third, pool, std::nullopt);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 0u);
  EXPECT_EQ(index->document_count(), b);
  EXPECT_EQ(candidate_paths(*index, "kept unchanged"), (std::set<std::string>{}));
  EXPECT_FALSE(all_paths(*index).contains("keep.txt"));
}

TEST_F(ResetIndex, LimitStopsThePassWithTheNumberOfRecords) {
  // Against `first`: a.txt, b.txt deleted; added.txt, renamed.txt, x1.txt
  // added; dir/c.txt modified. The third addition reaches the limit.
  repo.write("x1.txt", "one more file\n");
  const auto third = repo.commit_all("third");
  auto result = reset_to_commit(*index, *handle, third, pool, 3);
  ASSERT_FALSE(result);
  // Asserted, not merely expected, because std::get on the next line throws if the variant holds
  // another kind of error.
  ASSERT_TRUE(result.error().is_pending_limit());
  EXPECT_EQ(std::get<PendingLimitError>(result.error().error).documents, 6u);
  EXPECT_TRUE(std::is_sorted(index->stale_doc_ids().begin(), index->stale_doc_ids().end()));
}

TEST_F(ResetIndex, OversizedModifiedFileIsHiddenButNotAdded) {
  repo.write("keep.txt", std::string(git::MAX_FILE_LEN + 1, 'k'));
  const auto third = repo.commit_all("third");
  index = open_index(second);
  auto added = reset_to_commit(*index, *handle, third, pool, std::nullopt);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 0u);
  // The file still takes one slot in the overlay although nothing counts as added, so the document
  // count and the returned number differ here by design of this check.
  EXPECT_EQ(index->document_count(), b + 1);
  EXPECT_EQ(candidate_paths(*index, "kept unchanged"), (std::set<std::string>{}));
}

TEST_F(ResetIndex, DiffErrorLeavesTheOverlayEmpty) {
  // Well formed as an id but naming no commit in the repository, so the diff itself fails and the
  // error is not the limit error.
  auto missing = git::Oid::from_hex("0123456789012345678901234567890123456789");
  auto result = reset_to_commit(*index, *handle, *missing, pool, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().is_pending_limit());
  EXPECT_FALSE(result.error().message().empty());
  EXPECT_EQ(index->document_count(), b);
}

TEST_F(ResetIndex, BareModeReadsTheRequestedCommitNotTheWorktree) {
  // Gives added.txt one text on disk and another in the second commit, so the queries below show
  // which of the two was read.
  repo.write("added.txt", "only in the worktree\n");
  index->set_bare_head(first);
  // One worker and eight must give the same result; each round starts from the first commit again,
  // so the second cannot pass on what the first left behind.
  for (std::size_t threads : {1u, 8u}) {
    IndexWorkerPool bare_pool(threads);
    auto added = reset_to_commit(*index, *handle, second, bare_pool, std::nullopt);
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, 3u);
    EXPECT_TRUE(index->is_bare());
    EXPECT_EQ(index->bare_head(), second);
    EXPECT_EQ(candidate_paths(*index, "delta added"), (std::set<std::string>{"added.txt"}));
    EXPECT_EQ(candidate_paths(*index, "only in the worktree"), (std::set<std::string>{}));
    // Back to the base, then the next round resets again.
    ASSERT_TRUE(reset_to_commit(*index, *handle, first, bare_pool, std::nullopt));
    index->set_bare_head(first);
  }
  // A worktree-only file is not in the head tree: not added.
  index->set_bare_head(second);
  repo.write("wt-only.txt", "worktree only file\n");
  auto added = index->update({{"wt-only.txt", {FileEventKind::Created, true}}}, pool, std::nullopt);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 0u);
}

TEST(ResetOnARealRepository, CandidatesCoverGitGrepAfterResetToALaterCommit) {
  const std::filesystem::path source = DORVIL_SOURCE_DIR;
  auto repo = git::open_repository(source);
  if (!repo) GTEST_SKIP() << "source tree is not a git repository";
  const std::string git = "git -C " + shell_quote(source.string()) + " ";
  const auto later = git::Oid::from_hex(test::run(git + "rev-parse HEAD"));
  // Prints nothing when the history is too short, instead of failing the command; no id can then
  // be parsed and the test is skipped.
  const auto earlier = git::Oid::from_hex(test::run(git + "rev-parse --verify -q HEAD~8 || true"));
  if (!later || !earlier) GTEST_SKIP() << "not enough history";

  test::ScratchDir cache;
  IndexWorkerPool pool(4);
  auto base = build_and_open(**repo, *earlier, cache.path(), pool);
  ASSERT_TRUE(base);
  Index index(source, std::move(base), std::nullopt);
  index.set_bare_head(*earlier);  // read the commit, not the worktree
  auto added = reset_to_commit(index, **repo, *later, pool, std::nullopt);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(index.commit_id(), later->bytes);

  const auto listed = lines_to_set(test::run(git + "ls-tree -r --name-only HEAD"));
  const auto indexed = all_paths(index);
  // Checked in one direction only: an indexed path must be in the commit, while a listed file need
  // not be in the index.
  for (const auto& path : indexed) EXPECT_TRUE(listed.contains(path)) << path;

  std::mt19937 rng(5);
  const std::vector<std::string> docs(indexed.begin(), indexed.end());
  // Literals from changed files first: those are the overlay's.
  std::vector<std::string> changed;
  // The diff also names files deleted since the earlier commit; asking whether the path is indexed
  // filters those out.
  for (const auto& path : lines_to_set(test::run(git + "diff --name-only " + earlier->hex() + " HEAD")))
    if (indexed.contains(path)) changed.push_back(path);
  int checked = 0;
  for (int attempt = 0; attempt < 300 && checked < 30; ++attempt) {
    // Even attempts draw from the changed files and odd ones from all indexed files, so both the
    // overlay and the base are asked. With no changed files every attempt uses the full list.
    const auto& path = (attempt % 2 == 0 && !changed.empty()) ? changed[rng() % changed.size()] : docs[rng() % docs.size()];
    const auto text = test::run(git + "show " + shell_quote("HEAD:" + path));
    if (text.size() < 16) continue;
    // Gives 4 to 15 bytes. The text has at least 16, so text.size() - len is at least 1 and the
    // modulus on the next line is never zero.
    const std::size_t len = 4 + rng() % 12;
    std::string literal = text.substr(rng() % (text.size() - len), len);
    // Keys are made line by line, so a literal across a line break could not be answered, and a
    // NUL byte cannot be passed in a shell argument.
    if (literal.find('\n') != std::string::npos || literal.find('\0') != std::string::npos) continue;
    if (literal.find_first_not_of(' ') == std::string::npos || literal.front() == '-') continue;
    // Patterns reach the index as JavaScript strings, so always as UTF-8.
    if (!base::is_valid_utf8(literal)) continue;
    const auto expected =
        lines_to_set(test::run(git + "grep -l -F -I -e " + shell_quote(literal) + " HEAD | sed 's/^HEAD://' || true"));
    const auto found = testing::candidate_paths(index, literal);
    for (const auto& p : expected) {
      // A file that git finds but the index does not hold is not counted as a miss; this test is
      // about the candidates among indexed files.
      if (indexed.contains(p)) {
        EXPECT_TRUE(found.contains(p)) << literal << " in " << p;
      }
    }
    ++checked;
  }
  // Many attempts may be skipped above, so a minimum number of real comparisons keeps the test
  // from passing without having checked anything.
  EXPECT_GE(checked, 10);
}

}  // namespace
}  // namespace varno
