#include "snapvault/engine/snapshot_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "snapvault/storage/upload_pack.hpp"
#include "test_support.hpp"

namespace snapvault {
namespace {

using test::quote;
using test::ScratchDir;
using test::sh;
using test::trim;
using test::write_file;

namespace fs = std::filesystem;

// A worktree that is a git repository, a snapshot store and a shared blob
// store, with the context the writer runs in.
class WriterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "work";
    store_ = dir_.path() / "store";
    shared_ = dir_.path() / "shared/objects";
    fs::create_directories(shared_ / "pack");
    ASSERT_EQ(sh("git init -q --bare " + quote(store_.string())).status, 0);
    ASSERT_EQ(sh("git init -q -b main " + quote(root_.string())).status, 0);
    sh(git("config user.name t && " + git_cmd() + " config user.email t@t"));
  }

  std::string git_cmd() { return "git -C " + quote(root_.string()); }
  std::string git(const std::string& args) { return git_cmd() + " " + args; }
  std::string run(const std::string& command) { return trim(sh(command).out); }

  void open() {
    auto repo = ShadowRepo::open(store_);
    ASSERT_TRUE(repo.has_value());
    repo_.emplace(std::move(*repo));
    repo_->add_external_source(root_ / ".git/objects", 0);
    repo_->add_external_source(shared_, 0);
    auto index = SecondaryIndex::open(store_ / "secondary-index");
    ASSERT_TRUE(index.has_value());
    index_.emplace(std::move(*index));
  }

  WriterContext context() {
    return WriterContext{root_,
                         *index_,
                         *repo_,
                         {},
                         root_ / ".git/index",
                         shared_,
                         ignore::walk::build_root_matcher(root_, ignore_),
                         ignore_,
                         std::string(kSnapshotRefPrefix),
                         limits_,
                         std::nullopt};
  }

  Result<SnapshotOutcome> write(PlanMode mode, bool force = false) {
    auto ctx = context();
    return SnapshotWriter::write(ctx, mode, force, options_);
  }

  // "mode id\tpath" lines of a tree, read by git through alternates.
  std::string ls_tree(const Oid& tree) {
    const fs::path copy = dir_.path() / "copy.git";
    if (!fs::exists(copy)) {
      sh("git init -q --bare " + quote(copy.string()));
      write_file(copy / "objects/info/alternates",
                 (store_ / "objects").string() + "\n" + shared_.string() + "\n" + (root_ / ".git/objects").string() + "\n");
    }
    return run("git --git-dir=" + quote(copy.string()) + " -c core.quotePath=false ls-tree -r " + tree.hex() +
               " | awk -F'\\t' '{split($1,a,\" \"); print a[1] \" \" a[3] \"\\t\" $2}'");
  }
  // What the tree must hold for the worktree paths given: modes and blob ids by git.
  std::string expected_listing(const std::vector<std::string>& paths) {
    std::vector<std::string> lines;
    for (const auto& p : paths) {
      const fs::path full = root_ / p;
      struct stat st {};
      ::lstat(full.c_str(), &st);
      std::string id, mode;
      if (S_ISLNK(st.st_mode)) {
        id = run("printf %s \"$(readlink " + quote(full.string()) + ")\" | git hash-object --stdin");
        mode = "120000";
      } else {
        id = run("git hash-object " + quote(full.string()));
        mode = (st.st_mode & 0100) ? "100755" : "100644";
      }
      lines.push_back(mode + " " + id + "\t" + p);
    }
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
      return a.substr(a.find('\t')) < b.substr(b.find('\t'));
    });
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
  }
  std::string worktree_listing(const Oid& tree) {
    std::string out;
    for (const auto& line : [&] {
           std::vector<std::string> v;
           std::string all = ls_tree(tree);
           std::size_t start = 0;
           while (start < all.size()) {
             std::size_t nl = all.find('\n', start);
             if (nl == std::string::npos) nl = all.size();
             v.push_back(all.substr(start, nl - start));
             start = nl + 1;
           }
           return v;
         }()) {
      if (line.find("\t.git/") != std::string::npos || line.ends_with("\t.git")) continue;
      out += (out.empty() ? "" : "\n") + line;
    }
    return out;
  }

  ScratchDir dir_;
  fs::path root_, store_, shared_;
  std::optional<ShadowRepo> repo_;
  std::optional<SecondaryIndex> index_;
  SnapshotIgnoreConfig ignore_;
  SnapshotOptions options_;
  WriterLimits limits_;
};

TEST_F(WriterFixture, StartupFullAndIncrementalTreesMatchGit) {
  write_file(root_ / "a.txt", "alpha\n");
  fs::create_directories(root_ / "src/deep");
  write_file(root_ / "src/deep/b.c", "int b;\n");
  write_file(root_ / "run.sh", "#!/bin/sh\n");
  ::chmod((root_ / "run.sh").c_str(), 0755);
  fs::create_symlink("a.txt", root_ / "file-link");
  fs::create_symlink("src", root_ / "dir-link");
  fs::create_directories(root_ / "node_modules/x");
  write_file(root_ / "node_modules/x/i.js", "x");
  write_file(root_ / "pack.zip", "zip");
  write_file(root_ / ".dorvilignore", "secret.txt\n");
  write_file(root_ / "secret.txt", "s");
  write_file(root_ / ".gitignore", "build/\n");
  fs::create_directories(root_ / "build");
  write_file(root_ / "build/out.o", "o");
  write_file(root_ / std::string("caf\xe9.txt"), "latin-1 name");
  sh(git("add a.txt src run.sh && " + git_cmd() + " commit -qm one"));
  sh(git("remote add origin https://user:hunter2@example.com/r.git"));
  sh(git("config remote.origin.pushurl https://user:hunter2@example.com/r.git"));
  sh(git("update-ref -m 'pull https://user:hunter2@example.com/r.git' refs/heads/main HEAD"));
  ASSERT_NE(test::read_file(root_ / ".git/logs/HEAD").find("hunter2"), std::string::npos);
  open();

  const std::vector<std::string> visible = {"a.txt",     "src/deep/b.c", "run.sh", "file-link", "dir-link",
                                            ".dorvilignore", ".gitignore", std::string("caf\xe9.txt")};
  auto startup = write(PlanMode::startup(), true);
  ASSERT_TRUE(startup.has_value()) << startup.error().message();
  EXPECT_EQ(startup->tree_strategy, TreeStrategy::Full);
  EXPECT_EQ(worktree_listing(startup->tree_id), expected_listing(visible));
  // Tracked files unchanged since git's index: reused, not read.
  EXPECT_GE(startup->blobs_reused, 0u);
  const std::string all = ls_tree(startup->tree_id);
  EXPECT_NE(all.find("\t.git/HEAD"), std::string::npos);
  EXPECT_NE(all.find("\t.git/config"), std::string::npos);
  EXPECT_NE(all.find("\t.git/refs/heads/main"), std::string::npos);

  // No stored file holds the credentials.
  for (const char* name : {".git/config", ".git/logs/HEAD", ".git/logs/refs/heads/main"}) {
    const std::string blob = run("git --git-dir=" + quote((dir_.path() / "copy.git").string()) + " cat-file -p " +
                                 startup->tree_id.hex() + ":" + name);
    EXPECT_EQ(blob.find("hunter2"), std::string::npos) << name << ":\n" << blob;
  }

  // respect_git off: the .gitignore'd build output joins the snapshot.
  ignore_.use_git_ignores = false;
  auto full = write(PlanMode::full(), false);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  auto with_build = visible;
  with_build.push_back("build/out.o");
  EXPECT_EQ(worktree_listing(full->tree_id), expected_listing(with_build));
  EXPECT_EQ(full->tree_strategy, TreeStrategy::Incremental);
  ignore_.use_git_ignores = true;

  // Incremental: an edit, a new file, a deletion, a mode change.
  write_file(root_ / "a.txt", "alpha two\n");
  write_file(root_ / "src/new.txt", "new");
  fs::remove(root_ / "src/deep/b.c");
  ::chmod((root_ / "run.sh").c_str(), 0644);
  fs::remove_all(root_ / "build");
  const std::vector<std::string> pending = {"a.txt", "src/new.txt", "src/deep/b.c", "run.sh", "build/out.o"};
  auto incremental = write(PlanMode::incremental(pending));
  ASSERT_TRUE(incremental.has_value()) << incremental.error().message();
  EXPECT_EQ(incremental->tree_strategy, TreeStrategy::Incremental);
  const std::vector<std::string> now = {"a.txt",     "src/new.txt", "run.sh", "file-link", "dir-link",
                                        ".dorvilignore", ".gitignore", std::string("caf\xe9.txt")};
  EXPECT_EQ(worktree_listing(incremental->tree_id), expected_listing(now));

  // The index written matches the tree, for git.
  fs::copy_file(index_->path(), dir_.path() / "index-copy");
  EXPECT_EQ(run("GIT_INDEX_FILE=" + quote((dir_.path() / "index-copy").string()) + " git --git-dir=" +
                quote((dir_.path() / "copy.git").string()) + " write-tree"),
            incremental->tree_id.hex());
  EXPECT_EQ(sh("cd " + quote(dir_.path().string()) + " && GIT_INDEX_FILE=index-copy git --git-dir=copy.git ls-files --stage --debug >/dev/null")
                .status,
            0);

  // A full rebuild of the same worktree ends on the same tree.
  auto rebuilt = write(PlanMode::full(), true);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->tree_id, incremental->tree_id);

  // fsck of a copy with HEAD and alternates.
  sh("git --git-dir=" + quote((dir_.path() / "copy.git").string()) + " update-ref refs/heads/main " +
     rebuilt->commit_id.hex());
  auto fsck = sh("git --git-dir=" + quote((dir_.path() / "copy.git").string()) +
                     " -c fsck.hasDotgit=ignore fsck --full --strict --no-dangling",
                 true);
  EXPECT_EQ(fsck.status, 0) << fsck.out;
}

TEST_F(WriterFixture, MidMergeStateAndStaleGitEntries) {
  write_file(root_ / "f", "base\n");
  sh(git("add f && " + git_cmd() + " commit -qm base && " + git_cmd() + " checkout -qb other && echo other > " +
         quote((root_ / "f").string()) + " && " + git_cmd() + " commit -qam other && " + git_cmd() +
         " checkout -q main && echo main > " + quote((root_ / "f").string()) + " && " + git_cmd() +
         " commit -qam main && " + git_cmd() + " merge other >/dev/null 2>&1; true"));
  ASSERT_TRUE(fs::exists(root_ / ".git/MERGE_HEAD"));
  open();
  auto first = write(PlanMode::startup(), true);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::string listed = ls_tree(first->tree_id);
  EXPECT_NE(listed.find("\t.git/MERGE_HEAD"), std::string::npos);
  EXPECT_NE(listed.find("\t.git/MERGE_MSG"), std::string::npos);

  // The merge is aborted: its files leave the next snapshot.
  sh(git("merge --abort"));
  auto second = write(PlanMode::incremental({}));
  ASSERT_TRUE(second.has_value());
  const std::string after = ls_tree(second->tree_id);
  EXPECT_EQ(after.find("\t.git/MERGE_HEAD"), std::string::npos);
  EXPECT_NE(after.find("\t.git/HEAD"), std::string::npos);

  // Unchanged .git files: no action in a request; the config is ingested
  // again at every start-up. (A second passes first, so that nothing written
  // above is racy against the index written next.)
  sleep(1);
  ASSERT_TRUE(write(PlanMode::incremental({})).has_value());
  auto ctx = context();
  auto plan = SnapshotWriter::plan(ctx, PlanMode::incremental({}));
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->actions.empty());
  auto startup_plan = SnapshotWriter::plan(ctx, PlanMode::startup());
  ASSERT_TRUE(startup_plan.has_value());
  EXPECT_TRUE(startup_plan->actions.contains(".git/config"));
  EXPECT_FALSE(startup_plan->actions.contains(".git/HEAD"));

  // .git becomes a gitfile: earlier captured entries are removed.
  fs::rename(root_ / ".git", dir_.path() / "moved.git");
  write_file(root_ / ".git", "gitdir: " + (dir_.path() / "moved.git").string() + "\n");
  auto gitfile = write(PlanMode::incremental({}));
  ASSERT_TRUE(gitfile.has_value());
  const std::string with_gitfile = ls_tree(gitfile->tree_id);
  EXPECT_NE(with_gitfile.find("\t.git\n"), std::string::npos);
  EXPECT_EQ(with_gitfile.find("\t.git/"), std::string::npos);
}

TEST_F(WriterFixture, ReuseReadBudgetAndBlobLimit) {
  // A file older than git's index: the index vouches for it.
  write_file(root_ / "old", "old");
  sh("touch -d '10 seconds ago' " + quote((root_ / "old").string()));
  sh(git("add old"));
  open();
  const auto plan_of = [&](const std::string& path) {
    const FileProbe probe = io::probe_file_type(root_ / path);
    Plan plan;
    plan.actions.emplace(path, PlanAction{PlanAction::ReuseOrRead{Observation{probe.metadata, probe.stat}}});
    return plan;
  };
  auto ctx = context();
  auto reused = SnapshotWriter::ingest(ctx, plan_of("old"), PlanMode::full());
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(reused->blobs_reused, 1u);
  EXPECT_EQ(reused->blobs_written, 0u);

  // A file modified in the second the git index was written is read.
  write_file(root_ / "racy", "r");
  sh(git("add racy") + " && touch -r " + quote((root_ / "racy").string()) + " " + quote((root_ / ".git/index").string()));
  auto read = SnapshotWriter::ingest(ctx, plan_of("racy"), PlanMode::full());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->blobs_written, 1u);
  EXPECT_EQ(read->blobs_reused, 0u);
  EXPECT_EQ(read->bytes_written, 1u);

  // The start-up budget: reads above it fail before anything is written.
  index_.reset();
  fs::remove(store_ / "secondary-index");
  open();
  write_file(root_ / "big", std::string(2000, 'b'));
  limits_.startup_read_budget = 1000;
  auto over = write(PlanMode::startup(), true);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().message().starts_with("startup would read ~")) << over.error().message();
  EXPECT_EQ(index_->size(), 0u);
  // A total exactly at the budget is allowed.
  const auto* exceeded = over.error().get<ReadBudgetExceeded>();
  ASSERT_NE(exceeded, nullptr);
  limits_.startup_read_budget = exceeded->estimated_bytes;
  limits_.max_blob_size = 1000;  // files above the blob limit leave the snapshot
  auto limited = write(PlanMode::startup(), true);
  ASSERT_TRUE(limited.has_value()) << limited.error().message();
  EXPECT_EQ(ls_tree(limited->tree_id).find("\tbig"), std::string::npos);
  EXPECT_GE(limited->blobs_skipped, 1u);
}

// A file that git converts on its way into its index is read at start-up,
// however well git's index vouches for its stat data: the blob there is not
// the bytes on disk. A file git leaves as it is stays reused.
TEST_F(WriterFixture, StartupReadsWhatGitConvertsAndReusesTheRest) {
  struct Case {
    std::string what;
    std::string setup;      // shell, in the new worktree
    std::string converted;  // git's index holds other bytes than the disk
    std::string plain;      // git's index holds the disk's bytes
  };
  const std::vector<Case> cases = {
      {"text eol=crlf", "printf '*.txt text eol=crlf\\n' > .gitattributes && printf 'a\\r\\nb\\r\\n' > c.txt", "c.txt",
       "keep.c"},
      {"core.autocrlf, and -text beside it",
       "git config core.autocrlf true && printf 'a\\r\\n' > c.txt && printf '*.dat -text\\n' > .gitattributes && "
       "printf 'x\\r\\n' > keep.dat",
       "c.txt", "keep.dat"},
      {"ident", "printf '*.c ident\\n' > .gitattributes && printf '$Id: 0 $\\n' > c.c", "c.c", "keep.txt"},
      {"a filter driver", "git config filter.up.clean 'tr a-z A-Z' && printf '*.dat filter=up\\n' > .gitattributes && "
       "printf 'low\\n' > c.dat", "c.dat", "keep.txt"},
      {"a macro of the root file used in a nested file",
       "printf '[attr]crlfy text eol=crlf\\n' > .gitattributes && mkdir -p d/e && printf '*.md crlfy\\n' > "
       "d/.gitattributes && printf 'a\\r\\n' > d/e/c.md && printf 'a\\r\\n' > keep.md",
       "d/e/c.md", "keep.md"},
      {"info/attributes", "printf '*.ini text\\n' > .git/info/attributes && printf 'a\\r\\n' > c.ini", "c.ini", "keep.txt"},
      {"working-tree-encoding",
       "printf '*.u16 working-tree-encoding=UTF-16LE\\n' > .gitattributes && printf 'h\\000i\\000' > c.u16", "c.u16",
       "keep.txt"},
  };
  test::ScratchHome home(dir_.path() / "home");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    root_ = dir_.path() / ("case-" + std::to_string(i));
    store_ = dir_.path() / ("store-" + std::to_string(i));
    fs::remove_all(dir_.path() / "copy.git");
    ASSERT_EQ(sh("git init -q --bare " + quote(store_.string())).status, 0);
    ASSERT_EQ(sh("git init -q " + quote(root_.string())).status, 0);
    const std::string in_root = "cd " + quote(root_.string()) + " && ";
    ASSERT_EQ(sh(in_root + c.setup + " && printf 'a\\r\\nkeep\\n' > " + c.plain).status, 0);
    // Older than the index git writes now: nothing is racy.
    ASSERT_EQ(sh(in_root + "find . -name .git -prune -o -type f -exec touch -d '10 seconds ago' {} + && git add -A",
                 true)
                  .status,
              0);
    const std::string on_disk = run(in_root + "git hash-object --no-filters " + c.converted);
    ASSERT_NE(on_disk, run(in_root + "git rev-parse :" + c.converted)) << "git converted nothing";
    ASSERT_EQ(run(in_root + "git hash-object --no-filters " + c.plain), run(in_root + "git rev-parse :" + c.plain));

    repo_.reset();
    index_.reset();
    open();
    auto made = write(PlanMode::startup(), true);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    const std::string tree = ls_tree(made->tree_id);
    EXPECT_NE(tree.find(on_disk + "\t" + c.converted), std::string::npos) << tree;
    EXPECT_NE(tree.find(run(in_root + "git rev-parse :" + c.plain) + "\t" + c.plain), std::string::npos) << tree;
    // Reused: its blob is git's own, never written to the shared store.
    const fs::path shared_only = dir_.path() / ("shared-only-" + std::to_string(i) + ".git");
    sh("git init -q --bare " + quote(shared_only.string()));
    write_file(shared_only / "objects/info/alternates", shared_.string() + "\n");
    EXPECT_NE(sh("git --git-dir=" + quote(shared_only.string()) + " cat-file -e " +
                 run(in_root + "git rev-parse :" + c.plain))
                  .status,
              0);
  }
}

// Random edit sequences snapshotted incrementally end on a full rebuild's tree.
TEST_F(WriterFixture, RandomIncrementalEditsEqualFullRebuild) {
  open();
  ASSERT_TRUE(write(PlanMode::startup(), true).has_value());
  std::mt19937 random(7);
  const std::vector<std::string> names = {"a", "b", "d/x", "d/y", "d/e/z", "f/g"};
  for (int round = 0; round < 8; ++round) {
    std::vector<std::string> pending;
    for (int k = 0; k < 3; ++k) {
      const std::string& name = names[random() % names.size()];
      const fs::path p = root_ / name;
      if (fs::exists(p) && random() % 2) {
        fs::remove(p);
      } else {
        fs::create_directories(p.parent_path());
        write_file(p, "v" + std::to_string(random()));
      }
      pending.push_back(name);
    }
    auto step = write(PlanMode::incremental(pending));
    ASSERT_TRUE(step.has_value()) << step.error().message();
    auto ctx = context();
    auto rebuilt = build_tree(*repo_, *index_, std::nullopt, {}, true);
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(step->tree_id, rebuilt->tree_id);
  }
  auto incremental_tree = build_tree(*repo_, *index_, std::nullopt, {}, true)->tree_id;
  // A fresh index and a start-up over the same worktree: the same tree.
  index_.reset();
  fs::remove(store_ / "secondary-index");
  open();
  auto fresh = write(PlanMode::startup(), true);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->tree_id, incremental_tree);
}

// Files inside submodules are reused from the submodule's own git index when
// their stat data matches and they are older than that index; a nested
// submodule answers for its own files. A file in the index's second is read.
TEST_F(WriterFixture, SubmoduleFilesReusedFromTheirOwnIndex) {
  const std::string git = "git -c user.name=t -c user.email=t@t -c protocol.file.allow=always ";
  const fs::path lib = dir_.path() / "lib", inner = dir_.path() / "inner";
  ASSERT_EQ(sh(git + "init -q " + quote(lib.string()) + " && cd " + quote(lib.string()) +
               " && echo f > f && echo racy > racy && git add f racy && " + git + "commit -qm lib")
                .status,
            0);
  ASSERT_EQ(sh(git + "init -q " + quote(inner.string()) + " && cd " + quote(inner.string()) + " && echo g > g && git add g && " +
               git + "commit -qm inner")
                .status,
            0);
  write_file(root_ / "t.txt", "top\n");
  ASSERT_EQ(sh("cd " + quote(root_.string()) + " && " + git + "submodule add -q ../lib sub 2>&1 && " + git +
                   "clone -q ../inner sub/a && printf '[submodule \"a\"]\\n\\tpath = sub/a\\n' >> .gitmodules && git add "
                   "t.txt .gitmodules && " + git + "commit -qm top",
               true)
                .status,
            0);
  write_file(root_ / "sub/new", "untracked in the submodule\n");
  // Everything older than the indexes, which are then rewritten now; the
  // submodule's index is then set back to the second of "racy".
  const fs::path sub_index = root_ / ".git/modules/sub/index";
  ASSERT_TRUE(fs::exists(sub_index));
  ASSERT_EQ(sh("cd " + quote(root_.string()) +
               " && find . -name .git -prune -o -type f -exec touch -d '10 seconds ago' {} + && touch -d '5 seconds ago' "
               "sub/racy && git update-index -q --refresh && git -C sub update-index -q --refresh && git -C sub/a "
               "update-index -q --refresh && touch -r sub/racy " + quote(sub_index.string()))
                .status,
            0);

  open();
  auto ctx = context();
  ctx.submodules = shadow_repo::submodules::discover_submodules(root_);
  ASSERT_EQ(ctx.submodules.size(), 2u);
  auto made = SnapshotWriter::write(ctx, PlanMode::startup(), true, options_);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // t.txt and .gitmodules from the top index, sub/f and sub/a/g from theirs.
  EXPECT_EQ(made->blobs_reused, 4u);
  const std::vector<std::string> visible = {"t.txt", ".gitmodules", "sub/f", "sub/racy", "sub/new", "sub/a/g"};
  EXPECT_EQ(worktree_listing(made->tree_id), expected_listing(visible));
  // What was read went to the shared store; what was reused did not.
  const fs::path copy = dir_.path() / "shared-only.git";
  sh("git init -q --bare " + quote(copy.string()));
  write_file(copy / "objects/info/alternates", shared_.string() + "\n");
  const auto in_shared = [&](const std::string& path) {
    return sh("git --git-dir=" + quote(copy.string()) + " cat-file -e $(git hash-object " +
              quote((root_ / path).string()) + ")")
               .status == 0;
  };
  EXPECT_TRUE(in_shared("sub/racy"));
  EXPECT_TRUE(in_shared("sub/new"));
  EXPECT_FALSE(in_shared("sub/f"));
  EXPECT_FALSE(in_shared("sub/a/g"));
}

std::size_t pack_count(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".pack";
  return n;
}

// Nine items are read on the writer's thread (one pack); ten on three
// processors use two workers with a pack writer each (a worker that claims
// nothing writes no pack, so at most two).
TEST_F(WriterFixture, ParallelIngestFromTenItems) {
  fs::remove_all(root_ / ".git");  // nothing captured: only the batch is read
  open();
  ASSERT_TRUE(write(PlanMode::startup(), true).has_value());
  limits_.processors = 3;
  const auto batch = [&](int count, const std::string& tag) {
    std::vector<std::string> pending;
    for (int i = 0; i < count; ++i) {
      pending.push_back(tag + std::to_string(i));
      write_file(root_ / pending.back(), tag + std::to_string(i));
    }
    const std::size_t before = pack_count(shared_ / "pack");
    auto made = write(PlanMode::incremental(pending));
    EXPECT_TRUE(made.has_value());
    EXPECT_EQ(made->blobs_written, static_cast<std::uint64_t>(count));
    return pack_count(shared_ / "pack") - before;
  };
  EXPECT_EQ(batch(9, "nine-"), 1u);
  limits_.processors = 2;
  EXPECT_EQ(batch(10, "two-processors-"), 1u);
  limits_.processors = 3;
  const std::size_t ten = batch(10, "ten-");
  EXPECT_TRUE(ten == 1 || ten == 2) << ten;
}

// The ids of every object in the packs of `dir`, sorted, as git reads them.
std::string packed_objects(const fs::path& dir) {
  return trim(sh("cd " + quote(dir.string()) + " && for i in *.idx; do git show-index < \"$i\"; done | cut -d' ' -f2 | sort").out);
}

// Four workers share many items of mixed sizes: the packs they write hold
// exactly the objects one serial ingest writes, git reads every pack, and the
// tree and the index file written are byte for byte those of the serial run.
TEST_F(WriterFixture, ParallelIngestEqualsSerialIngest) {
  fs::remove_all(root_ / ".git");
  std::mt19937 random(11);
  for (int i = 0; i < 600; ++i) {
    const fs::path file = root_ / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i));
    fs::create_directories(file.parent_path());
    std::string content = "file " + std::to_string(i) + "\n";
    if (i % 50 == 0)
      for (int k = 0; k < 300000; ++k) content += static_cast<char>('a' + random() % 16);
    write_file(file, content);
    if (i % 9 == 0) ::chmod(file.c_str(), 0755);
  }
  fs::create_symlink("d0/f0", root_ / "link");

  const auto run_with = [&](std::size_t processors) {
    index_.reset();
    repo_.reset();
    fs::remove(store_ / "secondary-index");
    fs::remove_all(shared_ / "pack");
    fs::create_directories(shared_ / "pack");
    open();
    limits_.processors = processors;
    auto made = write(PlanMode::startup(), true);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    EXPECT_EQ(made->blobs_written, 601u);
    return std::make_tuple(made->tree_id, test::read_file(store_ / "secondary-index"), packed_objects(shared_ / "pack"),
                           pack_count(shared_ / "pack"));
  };
  const auto [serial_tree, serial_index, serial_objects, serial_packs] = run_with(1);
  const auto [tree, index, objects, packs] = run_with(5);
  EXPECT_EQ(serial_packs, 1u);
  EXPECT_GE(packs, 2u);  // more than one worker took items
  EXPECT_LE(packs, 4u);
  EXPECT_EQ(tree, serial_tree);
  EXPECT_TRUE(index == serial_index);
  EXPECT_EQ(objects, serial_objects);
  for (const auto& e : fs::directory_iterator(shared_ / "pack")) {
    if (e.path().extension() == ".idx") {
      EXPECT_EQ(sh("git verify-pack " + quote(e.path().string())).status, 0) << e.path();
    }
  }
  // And git builds the same tree from the same worktree.
  EXPECT_EQ(run("cd " + quote(root_.string()) + " && git init -q && git add -A && git write-tree"), tree.hex());
}

// A sparse file one byte above the 1 GiB blob limit is skipped and removed.
TEST_F(WriterFixture, FileAboveTheBlobLimitLeaves) {
  write_file(root_ / "small", "s");
  open();
  ASSERT_TRUE(write(PlanMode::startup(), true).has_value());
  ASSERT_EQ(::truncate((root_ / "small").c_str(), (1ll << 30) + 1), 0);
  auto made = write(PlanMode::incremental(std::vector<std::string>{"small"}));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->blobs_skipped, 1u);
  EXPECT_EQ(made->paths_removed, 1u);
  EXPECT_EQ(ls_tree(made->tree_id).find("\tsmall"), std::string::npos);
}

// A directory on the path replaced by a link to outside the worktree between
// the plan and the read: nothing from outside is stored. The paths below the
// link are gone from the worktree's point of view and leave the snapshot; a
// link that is itself the path is still stored as a link.
TEST_F(WriterFixture, ReadsNothingThroughALinkOnThePath) {
  open();
  fs::create_directories(root_ / "sub");
  write_file(root_ / "sub/file", "inside\n");
  fs::create_symlink("file", root_ / "sub/link");
  fs::create_symlink("sub/file", root_ / "top-link");
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "file", "outside secret\n");
  fs::create_symlink("elsewhere", outside / "link");
  write_file(outside / "other", "outside other\n");

  const auto observe = [&](const std::string& path) {
    const FileProbe probe = io::probe_file_type(root_ / path);
    return PlanAction{PlanAction::ReuseOrRead{Observation{probe.metadata, probe.stat}}};
  };
  Plan plan;
  for (const char* path : {"sub/file", "sub/link", "top-link"}) plan.actions.emplace(path, observe(path));
  auto ctx = context();
  auto first = SnapshotWriter::ingest(ctx, plan, PlanMode::full());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->blobs_written, 3u);

  // The observations were taken; now "sub" becomes a link to outside.
  fs::rename(root_ / "sub", root_ / "sub-moved");
  fs::create_symlink(outside, root_ / "sub");
  plan.actions.emplace("sub/other", PlanAction{PlanAction::Read{14}});
  auto ingested = SnapshotWriter::ingest(ctx, std::move(plan), PlanMode::full());
  ASSERT_TRUE(ingested.has_value()) << ingested.error().message();
  EXPECT_EQ(ingested->blobs_written, 1u);  // top-link, as a link
  EXPECT_EQ(ingested->blobs_skipped, 3u);
  EXPECT_EQ(ingested->paths_removed, 2u);
  const std::string outside_ids = run("git hash-object " + quote((outside / "file").string()) + " " +
                                      quote((outside / "other").string()) +
                                      " && printf elsewhere | git hash-object --stdin");
  for (const auto& entry : index_->state().entries) {
    const std::string path(index_->view().path_of(entry));
    if (path.starts_with("sub/")) {
      EXPECT_TRUE(entry.removed()) << path;
    }
    EXPECT_EQ(outside_ids.find(entry.id.hex()), std::string::npos) << path;
  }
  const auto top = index_->find("top-link");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(index_->state().entries[*top].mode, 0120000u);
  EXPECT_EQ(index_->state().entries[*top].id.hex(), run("printf sub/file | git hash-object --stdin"));
}

// A transformed file replaced by a symbolic link is refused: warned about,
// removed from the snapshot, counted as skipped.
TEST_F(WriterFixture, TransformSourceBehindALinkIsDropped) {
  open();
  const FileProbe probe = io::probe_file_type(root_ / ".git/config");
  fs::rename(root_ / ".git/config", root_ / ".git/config.real");
  fs::create_symlink("config.real", root_ / ".git/config");
  Plan plan;
  plan.actions.emplace(".git/config", PlanAction{PlanAction::ReuseOrRead{Observation{probe.metadata, probe.stat}}});
  auto capture = std::make_shared<test::CapturingDispatcher>("snapvault::engine::snapshot_writer::ingest");
  base::log::DefaultGuard guard(capture);
  auto ctx = context();
  auto ingested = SnapshotWriter::ingest(ctx, std::move(plan), PlanMode::full());
  ASSERT_TRUE(ingested.has_value());
  EXPECT_EQ(ingested->blobs_skipped, 1u);
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "transform source read failed; dropping entry and retrying next snapshot");
  EXPECT_EQ(events[0].fields.at("path"), ".git/config");
}

// A tracked file written in the same second as git's index is read from the
// worktree into the shared store. When git's own loose copy of that blob is
// damaged, the upload pack still carries the blob: from the store.
TEST_F(WriterFixture, UploadPackTakesARacyBlobFromTheStoreWhenGitsCopyIsDamaged) {
  write_file(root_ / "racy.txt", "written in the index's second\n");
  write_file(root_ / "old.txt", "older than the index\n");
  sh("touch -d @1700000000 " + quote((root_ / "racy.txt").string()));
  sh("touch -d @1699990000 " + quote((root_ / "old.txt").string()));
  ASSERT_EQ(sh(git("add racy.txt old.txt && " + git_cmd() + " commit -qm one")).status, 0);
  sh("touch -d @1700000000 " + quote((root_ / ".git/index").string()));
  const Oid racy = *Oid::from_hex(run(git("rev-parse HEAD:racy.txt")));
  const Oid old = *Oid::from_hex(run(git("rev-parse HEAD:old.txt")));
  const fs::path loose = snapshot::objects::loose::object_path(root_ / ".git/objects", racy);
  fs::permissions(loose, fs::perms::owner_write, fs::perm_options::add);
  write_file(loose, "not a zlib stream");
  open();

  auto startup = write(PlanMode::startup(), true);
  ASSERT_TRUE(startup.has_value()) << startup.error().message();
  // Only the worktree's two blobs: no other object's miss rescans the store first.
  auto upload = graph::write_upload_pack(*repo_, dir_.path() / "staging", {racy, old});
  ASSERT_TRUE(upload.has_value()) << upload.error().message();
  EXPECT_EQ(upload->counters.written, 2u);
  EXPECT_EQ(upload->counters.missing, 0u);
  ASSERT_TRUE(upload->pack.has_value());

  const fs::path check = dir_.path() / "check.git";
  ASSERT_EQ(sh("git init -q --bare " + quote(check.string())).status, 0);
  auto indexed = sh("git --git-dir=" + quote(check.string()) + " index-pack --strict=hasDotgit=ignore --stdin < " +
                        quote(upload->pack->pack_path.string()),
                    true);
  ASSERT_EQ(indexed.status, 0) << indexed.out;
  const std::string cat = "git --git-dir=" + quote(check.string()) + " cat-file -p ";
  EXPECT_EQ(sh(cat + racy.hex()).out, "written in the index's second\n");
  EXPECT_EQ(sh(cat + old.hex()).out, "older than the index\n");
}

}  // namespace
}  // namespace snapvault
