#include "tolmek_util/cat_file.hpp"

#include <dirent.h>

#include <fstream>

#include "test_support.hpp"

namespace tolmek_util::cat_file {
namespace {

using namespace tolmek_test;

constexpr std::uint64_t kLimit = 100;

// A repository whose HEAD holds files around the size limit, a directory, and
// names with a space, a line feed and non-ASCII letters.
class LoaderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = dir / "repo";
    fs::create_directories(repo);
    sh(repo, "git init -q -b main");
    files = {{"empty.txt", ""},
             {"below.bin", std::string(kLimit - 1, 'b')},
             {"limit.bin", std::string(kLimit, 'l')},
             {"normal.txt", "hello\r\nworld\0bytes\n"},
             {"dir/inner.txt", "inner\n"},
             {"with space.txt", "spaced\n"},
             {"line\nfeed.txt", "fed\n"},
             {"caf\xC3\xA9.txt", "accent\n"}};
    for (const auto& [name, bytes] : files) write_file(repo / name, bytes);
    sh(repo, "git add -A && git commit -qm files");
  }

  // What `git cat-file blob HEAD:<path>` says: its output, or nothing when it fails.
  std::optional<std::string> oracle(const std::string& path) {
    base::Command c{.program = "/usr/bin/git", .args = {"cat-file", "blob", "HEAD:" + path}, .cwd = repo};
    auto r = base::run_blocking(c).value();
    if (!r.status.success()) return std::nullopt;
    return r.out;
  }

  TempDir dir;
  fs::path repo;
  std::vector<std::pair<std::string, std::string>> files;
};

std::expected<LoadOutcome, Error> load(BlobLoader& loader, std::string path, std::optional<std::string> revision,
                                       std::optional<std::uint64_t> cap = {}) {
  return run([&loader, path, revision, cap] { return loader.load(path, revision, cap); });
}

std::string describe(const std::expected<LoadOutcome, Error>& r) {
  if (!r) return "error: " + r.error().chain();
  if (auto* u = std::get_if<Unavailable>(&*r)) return "unavailable: " + u->reason;
  return "loaded: " + std::get<Loaded>(*r).bytes;
}

std::string loaded(const std::string& bytes) { return "loaded: " + bytes; }

TEST_F(LoaderFixture, BatchAnswersEqualGitCatFileBlob) {
  ASSERT_TRUE(kSigpipeIgnored);
  BlobLoader loader(repo);
  loader.max_file_size = kLimit;
  // Order matters: each request after an oversized or non-blob answer must
  // read its own answer from the same process.
  const std::vector<std::string> table = {"empty.txt",      "below.bin", "limit.bin",     "normal.txt", "dir",
                                          "dir/inner.txt",  "missing",   "with space.txt", "line\nfeed.txt",
                                          "caf\xC3\xA9.txt", "normal.txt"};
  for (const auto& path : table) {
    const auto r = load(loader, path, "HEAD");
    const auto expected = oracle(path);
    if (path == "limit.bin") {
      EXPECT_EQ(describe(r), "unavailable: file too large (100 bytes) to process");
    } else if (path == "dir") {
      EXPECT_TRUE(describe(r).starts_with("unavailable: expected 'blob' in git cat-file output; header: ")) << describe(r);
    } else if (!expected) {
      EXPECT_EQ(describe(r), "unavailable: expected 'blob' in git cat-file output; header: HEAD:" + path + " missing");
    } else {
      EXPECT_EQ(describe(r), loaded(*expected)) << path;
    }
  }
  run([&] { return loader.shutdown(); });
  // The loader works on after a shutdown, with a new process.
  EXPECT_EQ(describe(load(loader, "empty.txt", "HEAD")), loaded(""));
  run([&] { return loader.shutdown(); });
  run([&] { return loader.shutdown(); });  // nothing to stop: no-op
}

TEST_F(LoaderFixture, DyingBatchProcessIsRetriedThenFallsBack) {
  auto& events = CapturedEvents::install();
  TempDir bin;
  PathFront front(bin.path());
  // Serves two requests per process, then exits.
  write_script(bin / "git",
               "[ \"$1 $2\" = '-c core.fsmonitor=false' ] && shift 2\n"
               "if [ \"$1 $2\" = 'cat-file --batch' ]; then\n"
               "  n=0; while [ $n -lt 2 ] && IFS= read -r line; do\n"
               "    printf '%s\\n' \"$line\" | /usr/bin/git cat-file --batch; n=$((n+1)); done; exit 0\n"
               "fi\nexec /usr/bin/git \"$@\"\n");
  {
    BlobLoader loader(repo);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(describe(load(loader, "normal.txt", "HEAD")), loaded(*oracle("normal.txt")));
    run([&] { return loader.shutdown(); });
  }
  std::vector<std::string> retries;
  for (auto& m : events.messages())
    if (m.starts_with("retrying")) retries.push_back(m);
  EXPECT_EQ(retries, (std::vector<std::string>{
                         "retrying git cat-file batch loader after read failure attempt=1",
                         "retrying git cat-file batch loader after read failure attempt=1",
                     }));

  // A batch process that never answers: attempts 1-3, then the one-shot read,
  // which applies the same size bound.
  events.clear();
  write_script(bin / "git", "[ \"$1 $2\" = '-c core.fsmonitor=false' ] && shift 2\n"
                            "[ \"$1 $2\" = 'cat-file --batch' ] && exit 0\nexec /usr/bin/git \"$@\"\n");
  BlobLoader loader(repo);
  loader.max_file_size = kLimit;
  EXPECT_EQ(describe(load(loader, "below.bin", "HEAD")), loaded(std::string(kLimit - 1, 'b')));
  EXPECT_EQ(events.messages(), (std::vector<std::string>{
                                   "retrying git cat-file batch loader after read failure attempt=1",
                                   "retrying git cat-file batch loader after read failure attempt=2",
                                   "retrying git cat-file batch loader after read failure attempt=3",
                                   "falling back to direct git cat-file blob read",
                                   "loaded content via direct git cat-file outputBytes=99",
                               }));
  EXPECT_EQ(describe(load(loader, "limit.bin", "HEAD")), "unavailable: file too large (100 bytes) to process");
  EXPECT_EQ(describe(load(loader, "missing", "HEAD")).substr(0, 59),
            "unavailable: git cat-file blob failed with exit code 128: f");
  run([&] { return loader.shutdown(); });

  // No git at all: the batch start fails the load, no retry.
  write_script(bin / "git", "exit 0\n");
  ::chmod((bin / "git").c_str(), 0644);
  const std::string saved = ::getenv("PATH");
  ::setenv("PATH", bin.path().c_str(), 1);
  BlobLoader nogit(repo);
  auto r = load(nogit, "normal.txt", "HEAD");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed to execute git cat-file --batch");
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

std::size_t zombie_children() {
  std::size_t n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    n += state == "Z" && ppid == me;
  }
  return n;
}

TEST_F(LoaderFixture, ThousandLoadsLeaveNoZombieOrDescriptor) {
  const std::string expected = loaded(*oracle("normal.txt"));
  {
    // Warm up: the runtime's reactor opens its own descriptors on first use.
    BlobLoader warm(repo);
    ASSERT_EQ(describe(load(warm, "normal.txt", "HEAD")), expected);
    run([&] { return warm.shutdown(); });
  }
  const std::size_t fds = open_descriptors();
  for (int round = 0; round < 20; ++round) {
    auto loader = std::make_unique<BlobLoader>(repo);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(describe(load(*loader, "normal.txt", "HEAD")), expected);
    // Half the loaders are shut down, half dropped with their process running.
    if (round % 2 == 0) run([&] { return loader->shutdown(); });
    run([l = std::move(loader)]() -> base::rt::Task<void> { co_return; });
  }
  for (int i = 0; i < 3000 && (zombie_children() > 0 || open_descriptors() != fds); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(zombie_children(), 0u);
  EXPECT_EQ(open_descriptors(), fds);
}

TEST_F(LoaderFixture, WorkingTreeReads) {
  TempDir outside;
  write_file(outside / "secret.md", "secret");
  fs::create_symlink(outside / "secret.md", repo / "link.md");
  fs::create_symlink("normal.txt", repo / "inner-link.txt");
  ASSERT_EQ(::mkfifo((repo / "fifo.md").c_str(), 0644), 0);
  write_file(repo / "big.txt", std::string(kLimit, 'x'));

  BlobLoader loader(repo);
  loader.max_file_size = kLimit;
  EXPECT_EQ(describe(load(loader, "normal.txt", std::nullopt)), loaded(files[3].second));
  EXPECT_EQ(describe(load(loader, "inner-link.txt", std::nullopt)), loaded(files[3].second));
  EXPECT_EQ(describe(load(loader, "line\nfeed.txt", std::nullopt)), loaded("fed\n"));
  EXPECT_EQ(describe(load(loader, "missing.txt", std::nullopt)), "unavailable: failed to read file: No such file or directory");
  EXPECT_EQ(describe(load(loader, "dir", std::nullopt)), "unavailable: failed to read file: Is a directory");
  EXPECT_EQ(describe(load(loader, "fifo.md", std::nullopt)), "unavailable: failed to read file: not a regular file");
  EXPECT_EQ(describe(load(loader, "link.md", std::nullopt)),
            "unavailable: failed to read file: the file lies outside the repository");
  EXPECT_EQ(describe(load(loader, "../../" + outside.path().filename().string() + "/secret.md", std::nullopt)),
            "unavailable: failed to read file: the file lies outside the repository");
  EXPECT_EQ(describe(load(loader, "big.txt", std::nullopt)), "unavailable: file too large (100 bytes) to process");
  EXPECT_EQ(describe(load(loader, "big.txt", std::nullopt, kLimit + 1)), loaded(std::string(kLimit, 'x')));
}

TEST_F(LoaderFixture, LoadText) {
  write_file(repo / "blank.md", " \n\t\xE3\x80\x80\n");
  write_file(repo / "bad.md", "  a\xFF" "b\n");
  BlobLoader loader(repo);
  const auto text = [&](std::string path) {
    return run([&loader, path] { return loader.load_text(path, std::nullopt); });
  };
  EXPECT_EQ(text("blank.md").value(), std::nullopt);
  EXPECT_EQ(text("bad.md").value(), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text("missing.md").error().message(), "failed to read file: No such file or directory");
}

}  // namespace
}  // namespace tolmek_util::cat_file
