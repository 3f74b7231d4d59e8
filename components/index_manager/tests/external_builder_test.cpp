// The external builder against stub programs (one per way a run can end)
// and against the real build tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "test_support/git_fixture.hpp"
#include "ngram_index/disk_index.hpp"
#include "index_manager/external_builder.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using base::VarnoctlInvocationOutcome;
using git::testing::GitRepo;

class RecordingSink final : public base::EventSink {
 public:
  void info(std::string message) override {
    std::lock_guard lock(mutex_);
    infos.push_back(std::move(message));
  }
  void error(std::string message) override {
    std::lock_guard lock(mutex_);
    errors.push_back(std::move(message));
  }
  void trace(std::string) override {}
  void varnoctl_invocation(VarnoctlInvocationOutcome outcome) override {
    std::lock_guard lock(mutex_);
    outcomes.push_back(outcome);
  }
  std::vector<std::string> infos, errors;
  std::vector<VarnoctlInvocationOutcome> outcomes;

 private:
  std::mutex mutex_;
};

class ExternalBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "varno-extbuild-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A shell script stub of the build tool.
  std::string stub(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  std::expected<ExternalBuild, IndexError> run(const std::string& program, RecordingSink& sink,
                                               ignore::FileFilter mode = ignore::FileFilter::NoFilter,
                                               git::Oid commit = {}) {
    ExternalIndexBuilder builder(program, mode, std::shared_ptr<base::EventSink>(&sink, [](auto*) {}));
    return builder.run(dir_ / "cache", dir_ / "root", commit);
  }

  fs::path dir_;
};

TEST_F(ExternalBuilder, OutcomesOfFailedRuns) {
  fs::create_directories(dir_ / "index-without-metadata");
  const std::string incomplete = (dir_ / "index-without-metadata").string();
  const struct {
    std::string name;
    std::string body;  // empty: no program at all
    VarnoctlInvocationOutcome outcome;
    std::string message;
  } cases[] = {
      {"missing", "", VarnoctlInvocationOutcome::SpawnFailed, "failed to spawn varnoctl"},
      {"silent", "exit 0", VarnoctlInvocationOutcome::BadOutput,
       "varnoctl produced no parseable output (exit status: 0)"},
      {"parent_mismatch", "exit 3", VarnoctlInvocationOutcome::Crashed,
       "varnoctl produced no parseable output (exit status: 3)"},
      {"killed", "kill -9 $$", VarnoctlInvocationOutcome::Crashed,
       "varnoctl produced no parseable output (exit status: signal 9 (SIGKILL))"},
      {"not_utf8", "printf '\\377{}'", VarnoctlInvocationOutcome::BadOutput,
       "varnoctl produced no parseable output (exit status: 0)"},
      {"negative_count", "echo '{\"success\":[-1,\"/x\"],\"error\":null}'", VarnoctlInvocationOutcome::BadOutput,
       "varnoctl produced no parseable output (exit status: 0)"},
      {"build_error", "echo '{\"success\":null,\"error\":\"boom\"}'; exit 7", VarnoctlInvocationOutcome::BuildError,
       "failed to execute 'varnoctl build': boom"},
      {"empty_object", "echo '{}'", VarnoctlInvocationOutcome::BadOutput, "failed to execute 'varnoctl build'"},
      {"incomplete_index", "echo '{\"success\":[3,\"" + incomplete + "\"],\"error\":\"ignored\"}'",
       VarnoctlInvocationOutcome::Success, "the new index is missing from disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    const std::string program = c.body.empty() ? (dir_ / "no-such-program").string() : stub(c.name, c.body);
    auto result = run(program, sink);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    ASSERT_EQ(sink.outcomes.size(), 1u);
    EXPECT_EQ(sink.outcomes[0], c.outcome);
  }
}

TEST_F(ExternalBuilder, CommandLineAndEnvironment) {
  const std::string record = (dir_ / "args").string();
  const std::string program =
      stub("record", "for a in \"$@\"; do echo \"$a\"; done > " + record + "\necho \"$VARNOCTL_PARENT_PID\" >> " +
                         record + "\nread x && echo stdin-not-empty >> " + record + "\nexit 1");
  git::Oid commit;
  commit.bytes.fill(0);
  commit.bytes[19] = 0xAB;
  RecordingSink sink;
  (void)run(program, sink, ignore::FileFilter::HiddenFileFilter, commit);
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::vector<std::string> expected = {"build",
                                             "--worktree",
                                             (dir_ / "root").string(),
                                             "--commit",
                                             std::string(38, '0') + "ab",
                                             "--cache-path",
                                             (dir_ / "cache").string(),
                                             "--filter",
                                             "hidden-file-filter",
                                             std::to_string(::getpid())};
  EXPECT_EQ(lines, expected);
}

// A child flooding both streams is read to its end without keeping it all.
TEST_F(ExternalBuilder, FloodedOutputIsDrainedAndCapped) {
  const std::string program = stub("flood", "head -c 8000000 /dev/zero | tr '\\0' x >&2 &\n"
                                            "head -c 8000000 /dev/zero | tr '\\0' y\nwait\nexit 5");
  auto out = run_child(program, {}, {});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->termination.exited);
  EXPECT_EQ(out->termination.code, 5);
  EXPECT_EQ(out->out.size(), std::size_t{1} << 20);
  EXPECT_EQ(out->err.size(), std::size_t{1} << 20);
  EXPECT_EQ(out->err.find_first_not_of('x'), std::string::npos);
}

TEST_F(ExternalBuilder, StandardErrorLinesReachTheLog) {
  std::string body = "printf 'first  \\r\\n   \\n\\n\\tsecond\\t\\n'\nprintf 'bad \\377 byte\\n'\n";
  body += "i=0; while [ $i -lt 40 ]; do echo \"line $i\" >&2; i=$((i+1)); done\n";
  body = "exec 3>&1; { " + body + "} >&2\necho '{\"success\":null,\"error\":\"x\"}' >&3";
  RecordingSink sink;
  (void)run(stub("noisy", body), sink);
  ASSERT_EQ(sink.infos.size(), 32u);
  EXPECT_EQ(sink.infos[0], "varnoctl: first");
  EXPECT_EQ(sink.infos[1], "varnoctl: \tsecond");
  EXPECT_EQ(sink.infos[2], "varnoctl: bad \xEF\xBF\xBD byte");
  EXPECT_EQ(sink.infos[3], "varnoctl: line 0");
  EXPECT_EQ(sink.infos[31], "varnoctl: line 28");
  EXPECT_EQ(sink.outcomes, std::vector{VarnoctlInvocationOutcome::BuildError});
}

TEST(ExternalBuilderLines, TrimAndReplacement) {
  EXPECT_EQ(varnoctl_log_lines("a\u3000\u00a0 \r\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(varnoctl_log_lines("\xe2\x82 x\n"), (std::vector<std::string>{"\xEF\xBF\xBD x"}));
  EXPECT_TRUE(varnoctl_log_lines(" \n\t\n").empty());
}

TEST_F(ExternalBuilder, RealToolBuildsTheIndex) {
  const std::string program = DORVIL_BINARY_DIR "/varnoctl";
  ASSERT_TRUE(fs::exists(program));
  GitRepo repo;
  repo.write("src/a.c", "int alpha_function(void) { return 42; }\n");
  repo.write("src/.hidden.c", "int hidden_function(void);\n");
  const auto commit = repo.commit_all();
  const fs::path cache = repo.root() / ".git" / "dorvil" / "varno";
  fs::create_directories(cache);

  RecordingSink sink;
  ExternalIndexBuilder builder(program, ignore::FileFilter::HiddenFileFilter,
                               std::shared_ptr<base::EventSink>(&sink, [](auto*) {}));
  EXPECT_TRUE(builder.accepts_path("src/a.c"));
  EXPECT_FALSE(builder.accepts_path("src/.hidden.c"));
  auto built = builder.run(cache, repo.root(), commit);
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  EXPECT_EQ(built->indexed, 1u);
  EXPECT_EQ(built->index.index_dir(), cache / commit.hex());
  EXPECT_FALSE(built->index.staging_dir().has_value());
  EXPECT_EQ(sink.outcomes, std::vector{VarnoctlInvocationOutcome::Success});
  ASSERT_FALSE(sink.infos.empty());
  EXPECT_TRUE(sink.infos.back().starts_with("varnoctl: Using memory-bounded indexing with ")) << sink.infos.back();
  auto index = deserialize_disk_index(built->index);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ((*index)->document_count(), 1u);
  EXPECT_EQ((*index)->document_path(0), "src/a.c");
}

}  // namespace
}  // namespace varno

#include <map>
#include <set>

#include "index_manager/inprocess_builder.hpp"

namespace varno {
namespace {

// Documents, and for each key the paths holding it.
std::pair<std::set<std::string>, std::map<NgramKey, std::set<std::string>>> index_content(const DiskIndexPath& path) {
  std::pair<std::set<std::string>, std::map<NgramKey, std::set<std::string>>> out;
  auto index = deserialize_disk_index(path);
  EXPECT_TRUE(index.has_value());
  if (!index) return out;
  auto docs = (*index)->documents();
  while (auto doc = docs->next()) out.first.insert(std::string(doc->second));
  for (NgramKey key : (*index)->ngram_keys()) {
    auto list = (*index)->posting_list(key);
    if (!list) continue;
    while (auto doc = (*list)->next()) out.second[key].insert(std::string(*(*index)->document_path(*doc)));
  }
  return out;
}

TEST_F(ExternalBuilder, SameIndexAsTheInProcessBuilder) {
  GitRepo repo;
  for (int i = 0; i < 40; ++i)
    repo.write("dir" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".rs",
               "fn item_" + std::to_string(i) + "() -> u32 {\n    " + std::to_string(i * 17) + "\n}\n");
  repo.write(".hidden/skip.rs", "fn hidden() {}\n");
  repo.write("empty.rs", "");
  const auto commit = repo.commit_all();
  const fs::path external_cache = repo.root() / ".git" / "external";
  const fs::path internal_cache = repo.root() / ".git" / "internal";
  fs::create_directories(external_cache);
  fs::create_directories(internal_cache);

  RecordingSink sink;
  const ExternalIndexBuilderBackend external(ExternalIndexBuilder(
      DORVIL_BINARY_DIR "/varnoctl", ignore::FileFilter::HiddenFileFilter,
      std::shared_ptr<base::EventSink>(&sink, [](auto*) {})));
  const InProcessBuilder internal(std::make_shared<IndexWorkerPool>(2), ignore::FileFilter::HiddenFileFilter,
                                  std::nullopt);
  const IndexBuildBackend& a = external;
  const IndexBuildBackend& b = internal;
  auto built_a = a.build_bare_index(external_cache, repo.root(), commit);
  auto built_b = b.build_index(internal_cache, repo.root(), commit);
  ASSERT_TRUE(built_a.has_value()) << built_a.error().to_string();
  ASSERT_TRUE(built_b.has_value()) << built_b.error().to_string();
  EXPECT_EQ(built_a->indexed, built_b->indexed);
  EXPECT_EQ(built_a->indexed, 41u);
  EXPECT_EQ(index_content(built_a->index), index_content(built_b->index));
  EXPECT_EQ(a.accepts_path(".hidden/x"), b.accepts_path(".hidden/x"));
}

}  // namespace
}  // namespace varno
