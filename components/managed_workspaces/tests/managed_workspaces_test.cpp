#include "managed_workspaces/managed_workspaces.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>

#include "test_support/git_fixture.hpp"

namespace varno {
namespace {

using git::testing::GitRepo;

class SilentEvents final : public base::EventSink {
 public:
  void info(std::string) override {}
  void error(std::string) override {}
  void trace(std::string) override {}
  void varnoctl_invocation(base::VarnoctlInvocationOutcome) override {}
};

class CollectMatches final : public RecordTarget {
 public:
  bool wants_begin_end() const override { return false; }
  SinkFlow accept(const JsonMessage& message) override {
    if (const auto* match = std::get_if<JsonMatch>(&message)) paths.push_back(match->path);
    return SinkFlow::Continue;
  }
  bool is_full() const override { return false; }
  std::vector<std::string> paths;
};

struct Client {
  ManagerSettings settings;
  std::shared_ptr<ListenerRegistry> listeners = std::make_shared<ListenerRegistry>();
  std::unique_ptr<WorkspaceSource> source;

  Client() {
    settings.index_workers = 2;
    settings.search_workers = 2;
    auto made = index_manager_workspaces(settings, std::make_shared<SilentEvents>(), listeners);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (made) source = std::move(*made);
  }

  std::expected<std::shared_ptr<GrepWorkspace>, std::string> create(const std::string& path) {
    return source->create(path, settings, std::make_shared<DebounceChannel>());
  }
};

TEST(ManagedWorkspaces, RefusesWhatIsNoWorktree) {
  Client client;
  ASSERT_TRUE(client.source);
  test_support::ScratchDir plain;
  auto not_git = client.create(plain.path().string());
  ASSERT_FALSE(not_git);
  EXPECT_EQ(not_git.error(), "cannot index repository without Git");

  test_support::ScratchDir bare_dir;
  test_support::sh("git init -q --bare " + test_support::shell_quote(bare_dir.path().string()));
  auto bare = client.create(bare_dir.path().string());
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "no worktree associated with repository");
}

TEST(ManagedWorkspaces, SearchesAWorkspaceOnceItsIndexIsReady) {
  GitRepo repo;
  repo.write("src/a.txt", "a needle here\n");
  repo.write("b.txt", "nothing\n");
  const git::Oid head = repo.commit_all();

  Client client;
  ASSERT_TRUE(client.source);
  auto workspace = client.create(repo.root().string());
  ASSERT_TRUE(workspace) << workspace.error();

  WorkspaceIndexStatus status;
  for (int i = 0; i < 600; ++i) {
    status = (*workspace)->status();
    if (status.ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(status.ready.has_value()) << status.no_index_reason.value_or("");
  EXPECT_EQ(status.ready->commit_sha, head.hex());
  EXPECT_EQ((*workspace)->branch_name(), "master");

  CollectMatches target;
  auto searched = (*workspace)->search("needle", QueryOptions{}, target);
  ASSERT_TRUE(searched);
  ASSERT_EQ(target.paths.size(), 1u);
  EXPECT_TRUE(target.paths[0].ends_with("src/a.txt")) << target.paths[0];
}

}  // namespace
}  // namespace varno
