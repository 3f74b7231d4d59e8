// The build tool: its command line, memory limit, parent watch, build lock
// and reply, most of it by running the program itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "test_support/git_fixture.hpp"
#include "index_build/build_reply.hpp"
#include "ngram_index/disk_index.hpp"
#include "index_manager/external_builder.hpp"
#include "git_access/repo_access.hpp"
#include "varnoctl/varnoctl_build.hpp"
#include "varnoctl/varnoctl_command.hpp"

namespace varno::varnoctl {
namespace {

namespace fs = std::filesystem;
using git::testing::GitRepo;

const std::string kProgram = DORVIL_BINARY_DIR "/varnoctl";
constexpr std::uint64_t MB = 1024 * 1024;

TEST(VarnoctlCommand, ParsesOptionsAndRejectsBadOnes) {
  const struct {
    std::vector<std::string> args;
    int status;  // -1: parsed
    bool help_on_stdout;
  } cases[] = {
      {{}, 2, false},
      {{"-h"}, 0, true},
      {{"help"}, 0, true},
      {{"help", "build"}, 0, true},
      {{"build", "--help"}, 0, true},
      {{"build", "-h", "--filter", "BAD"}, 0, true},
      {{"bogus"}, 2, false},
      {{"--version"}, 2, false},
      {{"build", "extra"}, 2, false},
      {{"build", "--commit"}, 2, false},
      {{"build", "--filter", "NO-FILTER"}, 2, false},
      {{"build", "-M", "-5"}, 2, false},
      {{"build", "-M", "12x"}, 2, false},
      {{"build", "-M", "18446744073709551616"}, 2, false},
      {{"build", "-w", "a", "-w", "b"}, 2, false},
      {{"build", "-C", ""}, 2, false},
      {{"build", "--cache-path="}, 2, false},
      {{"build", "-w", ""}, 2, false},
      {{"build", "--worktree="}, 2, false},
      {{"build"}, -1, false},
      {{"build", "-M", "+64", "-f", "ripgrep-default-filter", "-C", "rel/cache", "-c", "abc", "-w", "/tmp"}, -1,
       false},
      {{"build", "--memory-limit=0", "--filter=hidden-file-filter", "--worktree=x"}, -1, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto parsed = parse_command_line(c.args);
    if (c.status < 0) {
      ASSERT_TRUE(parsed.build.has_value()) << parsed.err;
      continue;
    }
    EXPECT_FALSE(parsed.build.has_value());
    EXPECT_EQ(parsed.exit_status, c.status);
    EXPECT_EQ(!parsed.out.empty(), c.help_on_stdout);
    EXPECT_EQ(!parsed.err.empty(), !c.help_on_stdout);
  }
  const std::vector<std::string> full = {"build", "-M", "+64", "-f", "ripgrep-default-filter",
                                         "-C", "rel/cache", "-c", "abc"};
  const auto options = *parse_command_line(full).build;
  EXPECT_EQ(options.worktree, ".");
  EXPECT_EQ(options.memory_limit, 64u);
  EXPECT_EQ(options.filter, ignore::FileFilter::RipgrepDefaultFilter);
  EXPECT_EQ(options.cache_path, fs::path("rel/cache"));
  EXPECT_EQ(options.commit, "abc");
  // The invalid filter names the three possible values.
  const std::vector<std::string> bad = {"build", "-f", "No-Filter"};
  EXPECT_NE(parse_command_line(bad).err.find("no-filter, hidden-file-filter, ripgrep-default-filter"),
            std::string::npos);
  EXPECT_EQ(parse_command_line({}).err, top_level_help());
  EXPECT_TRUE(top_level_help().starts_with("Varno index management tool\n"));
  EXPECT_TRUE(build_help().starts_with("Build a fresh index from a git commit\n"));
  EXPECT_NE(build_help().find("Git commit SHA to index (defaults to HEAD)"), std::string::npos);
}

TEST(VarnoctlMemoryLimit, DefaultFromRamFilesAndFreeSpace) {
  constexpr std::uint64_t GB = 1024 * MB;
  const struct {
    MemoryFacts facts;
    std::uint64_t mb;
  } cases[] = {
      {{16 * GB, 100 * MB, 10 * GB}, 512},
      {{16 * GB, 100 * MB, 1 * GB}, 4096},  // no room for the spill: no cap
      {{1 * GB, 100 * MB, 10 * GB}, 256},
      {{192 * MB, 100 * MB, 10 * GB}, 64},
      {{16 * GB, 100 * MB, std::nullopt}, 512},  // statvfs failed
      {{1 * GB, 100 * MB, std::nullopt}, 256},
      {{16 * GB, std::nullopt, 10 * GB}, 4096},  // sparse checkout
      {{0, std::nullopt, std::nullopt}, 64},
      // Room is exactly 2.5 times the files plus 1 GB.
      {{16 * GB, 2 * GB, 6 * GB}, 512},
      {{16 * GB, 2 * GB, 6 * GB - 1}, 4096},
  };
  for (const auto& c : cases) EXPECT_EQ(default_memory_limit_mb(c.facts), c.mb);
  EXPECT_EQ(default_limit_message(4096, {16 * GB, std::nullopt, 10 * GB}),
            "Default memory limit 4096MB: unknown size of files to index, 10240MB free on the cache disk");
  EXPECT_EQ(default_limit_message(512, {16 * GB, 100 * MB + 5, std::nullopt}),
            "Default memory limit 512MB: 100MB of files to index, unknown space free on the cache disk");
}

TEST(VarnoctlMemoryLimit, FilesSizeSkipsLargeEntriesAndSparseCheckouts) {
  git::ensure_git_library();
  GitRepo repo;
  repo.write("small.txt", std::string(1000, 'a'));
  repo.write("limit.txt", std::string(git::MAX_FILE_LEN, 'b'));
  repo.write("large.txt", std::string(git::MAX_FILE_LEN + 1, 'c'));
  repo.commit_all();
  auto repository = repo.open();
  auto facts = probe_memory_facts(repo.root(), *repository);
  EXPECT_EQ(facts.files_size, 1000 + git::MAX_FILE_LEN);
  EXPECT_TRUE(facts.free_space.has_value());
  EXPECT_GT(facts.ram, 0u);
  EXPECT_FALSE(probe_memory_facts(repo.root() / "missing", *repository).free_space.has_value());
  repo.git("update-index --skip-worktree small.txt");
  auto sparse = repo.open();
  EXPECT_FALSE(probe_memory_facts(repo.root(), *sparse).files_size.has_value());
}

// --- the program --------------------------------------------------------

ChildOutput run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  auto out = run_child(kProgram, args, env);
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : ChildOutput{};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool has_spill_dir(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with("varno-spill-")) return true;
  return false;
}

TEST(VarnoctlProgram, ParentWatchAndExitStatuses) {
  const std::string me = std::to_string(::getpid());
  const struct {
    std::vector<std::string> env;
    std::vector<std::string> args;
    int status;
    bool out, err;
  } cases[] = {
      {{}, {}, 2, false, true},
      {{}, {"build", "--help"}, 0, true, false},
      {{"VARNOCTL_PARENT_PID=1"}, {"--help"}, 3, false, false},
      {{"VARNOCTL_PARENT_PID=+" + me}, {"--help"}, 0, true, false},
      {{"VARNOCTL_PARENT_PID=" + me + " "}, {"--help"}, 0, true, false},  // ignored: own parent is used
      {{"VARNOCTL_PARENT_PID=abc"}, {"--help"}, 0, true, false},
      {{"VARNOCTL_PARENT_PID=99999999999"}, {"--help"}, 0, true, false},
      {{}, {"build", "--filter", "HIDDEN-FILE-FILTER"}, 2, false, true},
      {{}, {"build", "--memory-limit", "-1"}, 2, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env) + testing::PrintToString(c.args));
    const auto out = run_tool(c.args, c.env);
    EXPECT_TRUE(out.termination.exited);
    EXPECT_EQ(out.termination.code, c.status);
    EXPECT_EQ(!out.out.empty(), c.out);
    EXPECT_EQ(!out.err.empty(), c.err);
  }
}

class VarnoctlBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    git::ensure_git_library();
    repo_.write("src/main.c", "int main(void) {\n  return helper_function();\n}\n");
    repo_.write("src/helper.c", "int helper_function(void) { return 7; }\n");
    repo_.write("docs/readme.md", "Documentation for the project\n");
    commit_ = repo_.commit_all();
    cache_ = repo_.root() / ".git" / "dorvil" / "varno";
  }

  std::expected<BuildReply, IndexError> reply_of(const ChildOutput& out) {
    EXPECT_TRUE(out.termination.success()) << out.termination.display() << out.err;
    EXPECT_TRUE(out.out.ends_with("}\n"));
    EXPECT_EQ(std::count(out.out.begin(), out.out.end(), '\n'), 1);
    return BuildReply::parse(out.out);
  }

  GitRepo repo_;
  git::Oid commit_;
  fs::path cache_;
};

TEST_F(VarnoctlBuild, BuildsThenReusesTheIndex) {
  const auto first = run_tool({"build", "-w", repo_.root().string(), "-M", "0"});
  auto reply = reply_of(first);
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->success.has_value()) << first.out << first.err;
  EXPECT_EQ(reply->success->first, 3u);
  EXPECT_EQ(fs::path(reply->success->second), fs::canonical(cache_) / commit_.hex());
  // Byte-exact reply.
  EXPECT_EQ(first.out, "{\"success\":[3,\"" + reply->success->second + "\"],\"error\":null}\n");
  const auto messages = lines_of(first.err);
  ASSERT_EQ(messages.size(), 2u) << first.err;
  EXPECT_EQ(messages[0], "Warning: memory limit 0MB is below minimum (64MB), using 64MB instead");
  EXPECT_TRUE(messages[1].starts_with("Using memory-bounded indexing with 64MB limit (spill dir: " +
                                      fs::canonical(cache_).string() + "/varno-spill-"));
  EXPECT_FALSE(has_spill_dir(cache_));
  EXPECT_TRUE(fs::exists(cache_ / "build.lock"));
  auto index = deserialize_disk_index(DiskIndexPath::from_index_dir(reply->success->second));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ((*index)->document_count(), 3u);

  // A second run finds it; into a fresh cache holding a copy of the index,
  // with --commit given, no lock file is made.
  const fs::path copy = repo_.root() / ".git" / "copy-cache";
  fs::create_directories(copy);
  fs::copy(cache_ / commit_.hex(), copy / commit_.hex(), fs::copy_options::recursive);
  const auto again = run_tool({"build", "-w", repo_.root().string(), "-C", copy.string(), "-c",
                               commit_.hex()});
  auto again_reply = reply_of(again);
  ASSERT_TRUE(again_reply.has_value());
  ASSERT_TRUE(again_reply->success.has_value());
  EXPECT_EQ(again_reply->success->first, 3u);
  EXPECT_EQ(again.err, "Index for commit " + commit_.hex() + " already exists; nothing to build\n");
  EXPECT_FALSE(fs::exists(copy / "build.lock"));
}

TEST_F(VarnoctlBuild, FailureReplies) {
  const std::string root = repo_.root().string();
  fs::create_directories(repo_.root() / "src" / "deeper");
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string error_part;
  } cases[] = {
      {"39 digits", {"build", "-w", root, "-c", std::string(39, 'a')}, "invalid commit id"},
      {"letter beyond f", {"build", "-w", root, "-c", std::string(39, 'a') + "g"}, "invalid commit id"},
      {"missing worktree", {"build", "-w", root + "/nope"},
       "failed to resolve the worktree " + root + "/nope: No such file or directory"},
      {"no repository", {"build", "-w", fs::temp_directory_path().string()}, "failed to open Git repository: "},
      {"missing cache", {"build", "-w", root, "-C", root + "/no-cache", "-c", commit_.hex()},
       "failed to create the spill directory in " + root + "/no-cache: No such file or directory"},
      {"unknown commit", {"build", "-w", root, "-C", cache_.string(), "-c", std::string(40, 'e')}, ""},
      {"subdirectory worktree", {"build", "-w", root + "/src/deeper", "-C", cache_.string(), "-c", commit_.hex()},
       ""},
  };
  fs::create_directories(cache_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run_tool(c.args);
    auto reply = reply_of(out);
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->success.has_value());
    ASSERT_TRUE(reply->error.has_value());
    EXPECT_NE(reply->error->find(c.error_part), std::string::npos) << *reply->error;
    EXPECT_FALSE(has_spill_dir(cache_));
  }
  // The missing cache gives the lock warning first.
  const auto out = run_tool({"build", "-w", root, "-C", root + "/no-cache", "-c", commit_.hex()});
  EXPECT_TRUE(out.err.starts_with("Warning: could not lock the index cache at " + root +
                                  "/no-cache (No such file or directory); building without waiting"))
      << out.err;
}

// Waits until some process is blocked on the flock of `file`.
bool wait_for_lock_waiter(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (int i = 0; i < 3000; ++i) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(VarnoctlBuild, WaitsForTheLockThenReusesTheOtherBuild) {
  fs::create_directories(cache_);
  const fs::path lock_file = cache_ / "build.lock";
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  ChildOutput waiting;
  std::thread runner([&] { waiting = run_tool({"build", "-w", repo_.root().string(), "-c", commit_.hex()}); });
  ASSERT_TRUE(wait_for_lock_waiter(lock_file));
  // "The other process" builds into another cache; its index then appears
  // in this one.
  const fs::path other = repo_.root() / ".git" / "other-cache";
  fs::create_directories(other);
  const auto built = run_tool({"build", "-w", repo_.root().string(), "-C", other.string(), "-c", commit_.hex()});
  ASSERT_TRUE(reply_of(built)->success.has_value());
  fs::rename(other / commit_.hex(), cache_ / commit_.hex());
  ::close(fd);
  runner.join();

  auto reply = reply_of(waiting);
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->success.has_value()) << waiting.out;
  EXPECT_EQ(reply->success->second, (fs::canonical(cache_) / commit_.hex()).string());
  const auto messages = lines_of(waiting.err);
  ASSERT_EQ(messages.size(), 2u) << waiting.err;
  EXPECT_EQ(messages[0], "Waiting for another varnoctl build on " + fs::canonical(cache_).string() + " to finish");
  EXPECT_TRUE(messages[1].starts_with("Index for commit " + commit_.hex() +
                                      " was built by another process while waiting "));
  EXPECT_TRUE(messages[1].ends_with("s; reusing it"));
}

TEST_F(VarnoctlBuild, DiesWithItsParent) {
  fs::create_directories(cache_);
  const fs::path lock_file = cache_ / "build.lock";
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // A shell starts the tool (blocked on the lock) and reports both pids.
  const std::string command = "sh -c 'echo $$; " + kProgram + " build -w " + repo_.root().string() +
                              " -c " + commit_.hex() + " >/dev/null 2>&1 & echo $!; wait'";
  FILE* shell = ::popen(command.c_str(), "r");
  ASSERT_NE(shell, nullptr);
  pid_t shell_pid = 0, tool_pid = 0;
  ASSERT_EQ(std::fscanf(shell, "%d %d", &shell_pid, &tool_pid), 2);
  ASSERT_TRUE(wait_for_lock_waiter(lock_file));
  ASSERT_EQ(::kill(shell_pid, SIGKILL), 0);
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(tool_pid) + "/stat");
    std::string pid, name, state;
    gone = !(stat >> pid >> name >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  ::pclose(shell);
  ::close(fd);
}

}  // namespace
}  // namespace varno::varnoctl
