// Full construction: the file set against rg, the product's ignore layers,
// budgets, the log, disposal and concurrency.
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "dorvilignore/dorvilignore.hpp"
#include "support.hpp"

namespace {

using namespace merkle_test;

// file_paths gives slot order, which need not be path order, so both sides of a comparison are
// sorted bytewise first.
std::vector<std::string> sorted_files(const mt::SharedMerkleTree& t) {
  auto out = file_paths(t);
  std::sort(out.begin(), out.end());
  return out;
}

// `rg --files` with the walk's settings and the built-in list as its
// lowest-precedence ignore file.
std::vector<std::string> rg_files(const fs::path& root, const fs::path& scratch) {
  // The list goes into the scratch directory, which must lie outside root, or rg would report the
  // list itself as one of the files.
  const fs::path list = scratch / "builtin-ignore";
  write_file(list, dorvilignore::DEFAULT_IGNORE_LIST);
  // --hidden makes rg list dotfiles, and --no-require-git makes it obey .gitignore although the
  // test root is no git repository. 2M means 2 * 1024 * 1024 = 2097152 bytes.
  auto out = lines_of(run("cd " + shell_quote(root.string()) +
                              " && rg --files --hidden --no-require-git --max-filesize 2M --ignore-file " +
                              shell_quote(list.string()),
                          scratch));
  for (auto& l : out)
    if (l.starts_with("./")) l.erase(0, 2);
  std::sort(out.begin(), out.end());
  return out;
}

// A thread that panics while holding the tree's lock leaves it poisoned.
void poison(const mt::SharedMerkleTree& cell) {
  // The panic unwinds through the guard g while the lock is held, which is what poisons it. It has
  // to be caught inside the lambda, since an exception that leaves a std::thread ends the process.
  // The join means the tree is already poisoned when this returns.
  std::thread([&] {
    try {
      auto g = cell->tree.lock_or_panic();
      base::panic("broken invariant");
    } catch (const base::Panic&) {
    }
  }).join();
}

// The walked root w_ is a subdirectory of the temporary directory, so blocklists, logs and scratch
// files placed directly in t_ never count as files of the tree.
class Construction : public ::testing::Test {
 protected:
  void SetUp() override { w_ = t_.path() / "w"; }
  IsolatedHome home_;
  TempDir t_;
  fs::path w_;
};

TEST_F(Construction, FileSetEqualsRipgrep) {
  write_file(w_ / "a.txt", "a");
  write_file(w_ / ".hidden", "h");
  write_file(w_ / ".env.local", "secret");
  write_file(w_ / ".config/settings.json", "{}");
  write_file(w_ / "data.csv", "1,2");
  write_file(w_ / "yarn.lock", "");
  // The last matching line wins: *.o drops x.o, and the later !keep.o brings keep.o back.
  write_file(w_ / ".gitignore", "build/\n*.o\n!keep.o\n");
  write_file(w_ / "build/out.txt", "o");
  write_file(w_ / "x.o", "");
  write_file(w_ / "keep.o", "");
  write_file(w_ / "sub/.ignore", "secret.txt\n");
  write_file(w_ / "sub/secret.txt", "s");
  write_file(w_ / "sub/ok.txt", "ok");
  write_file(w_ / "node_modules/pkg/index.js", "js");
  // Exactly 2 MiB is still listed; over.txt, one byte longer, is not.
  write_file(w_ / "limit.txt", std::string(2097152, 'l'));
  write_file(w_ / "over.txt", std::string(2097153, 'o'));
  write_file(w_ / "name with space.txt", "sp");
  // 0xFF is never valid in UTF-8, so this name checks that the tree reports the same raw bytes as
  // rg.
  write_file(w_ / "bad\xFFname.txt", "raw");
  fs::create_symlink(w_ / "a.txt", w_ / "link-file");
  // Links are not followed: neither the link to a file nor anything reached through the linked
  // directory may be listed.
  fs::create_symlink(w_ / "sub", w_ / "link-dir");
  auto cell = one_root(w_);
  ASSERT_TRUE(build(cell));
  const auto expected = rg_files(w_, t_.path());
  EXPECT_EQ(sorted_files(cell), expected);
  // The cases the comparison rests on.
  for (const char* p : {".config/settings.json", ".hidden", "limit.txt", "keep.o", "sub/ok.txt"})
    EXPECT_NE(std::find(expected.begin(), expected.end(), p), expected.end()) << p;
  // Each absence has its own cause: the built-in list for .env.local and data.csv, size for
  // over.txt, .gitignore for x.o, sub/.ignore for sub/secret.txt, and being a link or lying behind
  // one for the last two.
  for (const char* p : {".env.local", "data.csv", "over.txt", "x.o", "sub/secret.txt", "link-file", "link-dir/ok.txt"})
    EXPECT_EQ(std::find(expected.begin(), expected.end(), p), expected.end()) << p;
}

TEST_F(Construction, ProductIgnoreFilesAndGlobalPatterns) {
  write_file(w_ / "a.md", "a");
  write_file(w_ / "b.txt", "b");
  write_file(w_ / "c.csv", "c");
  write_file(w_ / "d.log", "d");
  write_file(w_ / "sub/e.md", "e");
  write_file(w_ / "sub/f.gen", "f");
  write_file(w_ / "sub/g.gen", "g");
  write_file(w_ / "sub/.dorvilindexingignore", "*.gen\n");
  // This file outranks .dorvilindexingignore beside it: g.gen returns although *.gen matches it,
  // while f.gen stays out. Its *.md drops sub/e.md but not a.md, because the rule reaches only
  // paths below sub.
  write_file(w_ / "sub/.dorvilignore", "!g.gen\n*.md\n");
  write_file(t_ / "blocklist", "*.log\n");
  // Every call builds a new tree from the disk as it then is, so files written between calls take
  // part in the later ones.
  auto run_with = [&](std::optional<std::string> globals, bool blocklist = true) {
    auto cell = one_root(w_);
    auto c = config();
    if (blocklist) c.blocklist_path = (t_ / "blocklist").string();
    c.global_dorvil_ignore_patterns = std::move(globals);
    EXPECT_TRUE(build(cell, c));
    return sorted_files(cell);
  };
  EXPECT_EQ(run_with(std::nullopt),
            (std::vector<std::string>{"a.md", "b.txt", "sub/.dorvilignore", "sub/.dorvilindexingignore", "sub/g.gen"}));
  // A "!" line re-includes over the built-in list and the blocklist; CRLF
  // line ends give the same list; a bad line is left out with a warning.
  const std::vector<std::string> reincluded{"a.md",  "b.txt", "c.csv", "d.log", "sub/.dorvilignore",
                                            "sub/.dorvilindexingignore", "sub/g.gen"};
  EXPECT_EQ(run_with("!*.csv\n!*.log\n"), reincluded);
  EXPECT_EQ(run_with("!*.csv\r\n!*.log\r\n[z-a]\r\n"), reincluded);
  // ...but not over a per-directory file.
  write_file(w_ / "sub/h.csv", "h");
  write_file(w_ / "sub/.gitignore", "h.csv\n");
  auto files = run_with("!*.csv");
  EXPECT_EQ(std::count(files.begin(), files.end(), "sub/h.csv"), 0);
  // A missing blocklist changes nothing but the blocklist's own lines.
  auto c = config();
  c.blocklist_path = (t_ / "missing").string();
  auto cell = one_root(w_);
  ASSERT_TRUE(build(cell, c));
  EXPECT_EQ(sorted_files(cell), run_with(std::nullopt, false));
}

TEST_F(Construction, MissingJsonListFailsAndKeepsTheTreeUninitialized) {
  write_file(w_ / "a.txt", "a");
  auto c = config();
  c.unified_json_blocklist_path = (t_ / "missing.json").string();
  // Set only so that the last check can show that a failed build creates no log.
  c.log_file_path = (t_ / "log").string();
  auto cell = one_root(w_);
  auto got = build(cell, c);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message(), "");
  EXPECT_FALSE(cell->tree.lock_or_panic()->initialized());
  EXPECT_FALSE(fs::exists(t_ / "log"));
}

TEST_F(Construction, Budgets) {
  // Twenty files over three directories: seven each in d0 and d1, six in d2. Every budget below is
  // smaller than 20, so it is the budget that cuts the walk short.
  for (int i = 0; i < 20; ++i) write_file(w_ / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), "x");
  write_file(t_ / "v/other.txt", "o");
  auto cell = one_root(w_);
  // With no files allowed the build still succeeds, and the root digest is the SHA-256 of empty
  // input.
  ASSERT_EQ(hex(build(cell, config(0))), mt::to_hex(mt::sha256("")));
  EXPECT_TRUE(file_paths(cell).empty());
  {
    auto g = cell->tree.lock_or_panic();
    // A zero budget stops files, not the walk: the root's branch, the one with an empty path, must
    // exist and carry its ignore rules.
    bool walked_root = false;
    g->branches.for_each([&](mt::BranchKey, const mt::BranchNode& b) { walked_root |= b.path.empty() && b.ignore; });
    EXPECT_TRUE(walked_root);
  }
  ASSERT_TRUE(build(cell, config(1)));
  EXPECT_EQ(file_paths(cell).size(), 1u);
  // The same cell is built again, and the count is 7, not 8: a build replaces the earlier
  // contents.
  ASSERT_TRUE(build(cell, config(7)));
  EXPECT_EQ(file_paths(cell).size(), 7u);
  // One budget for all roots.
  auto two = make_tree({{"w", w_.string()}, {"v", (t_ / "v").string()}});
  // The roots hold 20 and 1 files. A budget per root would give 5 + 1 = 6.
  ASSERT_TRUE(build(two, config(5)));
  EXPECT_EQ(file_paths(two).size(), 5u);
  // The values just outside either end of the range; the upper limit is 2^61 - 1 and is itself
  // accepted below.
  for (std::int64_t bad : {std::int64_t{-1}, mt::kMaxNumFilesLimit + 1}) {
    auto got = build(cell, config(bad));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "maxNumFiles must be between 0 and 2305843009213693951, got " + std::to_string(bad));
    EXPECT_TRUE(cell->tree.lock_or_panic()->initialized());  // refused before clearing
  }
  EXPECT_TRUE(build(cell, config(mt::kMaxNumFilesLimit)));
}

TEST_F(Construction, EmbeddableFilesLogIsAppended) {
  write_file(w_ / "a.txt", "a");
  write_file(w_ / "sub/b.txt", "b");
  const fs::path log = t_ / "files.log";
  write_file(log, "earlier\n");
  // The umask belongs to the whole process, so the old one is kept to be put back. With 027, a
  // file created as 0666 ends up as 0640.
  const mode_t old_mask = ::umask(027);
  auto c = config();
  c.log_file_path = log.string();
  auto cell = one_root(w_);
  ASSERT_TRUE(build(cell, c));
  fs::remove(log);
  ASSERT_TRUE(build(cell, c));  // created afresh: 0666 less the umask
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(lines_of(read_file(log)), file_paths(cell));  // slot order
  ASSERT_TRUE(build(cell, c));
  // Two files logged by two builds make four lines; truncating on open would leave two.
  EXPECT_EQ(lines_of(read_file(log)).size(), 4u);
  // A log in a directory that does not exist: no log, no error.
  c.log_file_path = (t_ / "no/such/dir/log").string();
  EXPECT_TRUE(build(cell, c));

  // Files whose hashing failed are logged too.
  mt::MerkleTree tree(mt::Roots{{"", w_.string()}});
  // The entry is inserted by hand with an error in place of its digest, so final_construction can
  // be tested without a file that fails to hash.
  tree.files.insert({"bad.txt", std::unexpected(mt::HashError{mt::HashError::Kind::Read, "x"}), false});
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
  ASSERT_TRUE(tree.final_construction(fd));
  EXPECT_EQ(lines_of(read_file(log)).back(), "bad.txt");
}

TEST_F(Construction, DisposedStopsTheWalk) {
  write_file(w_ / "a.txt", "a");
  auto cell = one_root(w_);
  // The flag is already set before construction starts, so no file may be recorded. Disposal is
  // not an error: the caller gets a success with the digest of an empty tree.
  auto disposed = std::make_shared<std::atomic<bool>>(true);
  auto got = mt::local_construction::construct(cell, config(), disposed);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, mt::sha256(""));
  EXPECT_TRUE(file_paths(cell).empty());
}

TEST(SystemPaths, PrefixesOfWholeDirectories) {
  // A directory matches only with its trailing slash, so /usr/lib/ counts and /usr/lib does not.
  for (const char* p : {"/proc/1/status", "/usr/lib/x", "/usr/lib/", "/usr/local/bin/tool", "/dev/null"})
    EXPECT_TRUE(mt::local_construction::is_system_path(p)) << p;
  // The slash also keeps /usr/library out. The match starts at the beginning of an absolute path,
  // and a path that is not valid UTF-8 is refused even below a system directory.
  for (const char* p : {"/usr/lib", "/usr/library/x", "/home/proc/x", "/usr/lib/\xFF", "proc/x"})
    EXPECT_FALSE(mt::local_construction::is_system_path(p)) << p;
}

TEST_F(Construction, APanicOnAWalkThreadReachesTheCaller) {
  write_file(w_ / "a.txt", "a");
  auto cell = one_root(w_);
  poison(cell);
  // The walker thread's panic (recording into a poisoned tree) is caught
  // there and raised again on the calling thread.
  auto job = std::make_shared<const mt::RootJob>(
      mt::RootJob{w_.string(), std::nullopt, {}, {}, {}, {}, cell, std::make_shared<mt::FileBudget>(10)});
  EXPECT_THROW((void)mt::local_construction::walk_root(job, nullptr), base::Panic);
  // Poisoning lasts, so a full build on the same cell must throw as well.
  EXPECT_THROW((void)build(cell), base::Panic);
}

// Hashing threads that find the tree broken stop taking files: more files
// than the queue holds never block the submitting walk, and the owner gets
// the panic once they have ended.
TEST_F(Construction, HashersOverABrokenTreeNeitherBlockNorHideThePanic) {
  write_file(w_ / "a.txt", "a");
  auto cell = one_root(w_);
  poison(cell);
  mt::FileHashers hashers(cell, 4, [](std::string_view) { return std::optional<std::string>("a.txt"); });
  {
    mt::FileHashers::Batcher batch(hashers);
    // The same file is added again and again because only the number of entries matters. If
    // submitting could block, the test would hang here instead of failing.
    for (int i = 0; i < 20000; ++i) batch.add({(w_ / "a.txt").string(), std::nullopt});
  }
  EXPECT_THROW(hashers.finish(), base::Panic);
}

TEST_F(Construction, ConcurrentConstructionsAndReaders) {
  for (int d = 0; d < 8; ++d)
    for (int f = 0; f < 40; ++f)
      write_file(w_ / ("dir" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"), std::to_string(d * 100 + f));
  // The expected digest is computed before any thread starts, from files that do not change
  // afterwards, so both builds must arrive at it.
  const std::string expected = oracle("tree", {w_.string()}, t_.path())[0];
  auto cell = one_root(w_);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto g = cell->tree.lock();
      ASSERT_TRUE(g);
      // The reader may get the lock before a build has set a root, so the root is tested before it
      // is used.
      if ((*g)->root) (void)(*g)->export_node(mt::NodeKey::branch(*(*g)->root));
      (void)(*g)->find_node((w_ / "dir3/f1.txt").string());
      std::size_t n = 0;
      (*g)->files.for_each([&](mt::FileKey, const mt::FileNode&) { ++n; });
    }
  });
  std::string a, b;
  std::thread first([&] { a = hex(build(cell)); });
  std::thread second([&] { b = hex(build(cell)); });
  first.join();
  second.join();
  // Set only after both builders have ended, so the reader keeps competing for the lock until
  // then; joining it first would wait forever.
  done = true;
  reader.join();
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
  auto paths = file_paths(cell);
  // 8 directories of 40 files. With the check for repeated paths below, this shows that each file
  // is present once.
  EXPECT_EQ(paths.size(), 320u);  // never two walks mixed into one tree
  std::sort(paths.begin(), paths.end());
  // adjacent_find sees only neighbouring duplicates, hence the sort before it.
  EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end());
}

}  // namespace
