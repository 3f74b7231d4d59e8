#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "codebase_snapshot_watch/file_watcher.hpp"
#include "test_support/capture.hpp"
#include "test_support/scratch.hpp"

namespace codebase_snapshot_watch {
namespace {

using namespace std::chrono_literals;
using test_support::ScratchDir;
using test_support::write_file;

constexpr const char* kReconciliation = "File watcher requires full reconciliation";

Notification changed(NotificationKind kind, std::vector<std::string> paths) {
  Notification n;
  n.kind = kind;
  n.paths = std::move(paths);
  return n;
}

struct Handler {
  std::shared_ptr<test_support::LogCapture> log = std::make_shared<test_support::LogCapture>();
  base::log::DefaultGuard guard{log};
  std::optional<base::chan::Receiver<FileWatcherEvent>> queue;
  FileWatcher::HandlerState state;

  Handler() : state(make_state()) {}
  FileWatcher::HandlerState make_state() {
    auto [tx, rx] = base::chan::bounded<FileWatcherEvent>(kEventQueueCapacity);
    queue.emplace(std::move(rx));
    return {std::move(tx), std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(false)};
  }
  void handle(std::expected<Notification, WatchError> event) { FileWatcher::handle_event(state, std::move(event)); }
  bool healthy() const { return state.healthy->load(); }
  bool reconciling() const { return state.reconciliation_required->load(); }
};

TEST(FileWatcherHandler, OnlyCreateModifyRemoveWithPathsAreQueued) {
  Handler h;
  h.handle(changed(NotificationKind::Create, {"/w/a"}));
  h.handle(changed(NotificationKind::Modify, {"/w/a", "/w/b"}));
  h.handle(changed(NotificationKind::Remove, {"/w/c"}));
  h.handle(changed(NotificationKind::Access, {"/w/a"}));
  h.handle(changed(NotificationKind::Other, {"/w/a"}));
  h.handle(changed(NotificationKind::Modify, {}));
  ASSERT_EQ(h.queue->len(), 3u);
  EXPECT_EQ(*h.queue->try_recv(), FileWatcherEvent{"/w/a"});
  EXPECT_EQ(*h.queue->try_recv(), (FileWatcherEvent{"/w/a", "/w/b"}));
  EXPECT_TRUE(h.healthy());
  EXPECT_FALSE(h.reconciling());
  EXPECT_TRUE(h.log->events().empty());
}

TEST(FileWatcherHandler, FullQueueRequestsOneReconciliation) {
  auto metrics = test_support::MetricCapture::install();
  ASSERT_TRUE(metrics);
  Handler h;
  for (int i = 0; i < 5000; ++i) h.handle(changed(NotificationKind::Modify, {"/w/f" + std::to_string(i)}));
  EXPECT_EQ(h.queue->len(), kEventQueueCapacity);
  EXPECT_TRUE(h.reconciling());
  EXPECT_TRUE(h.healthy());
  auto counted = metrics->of("codebase_snapshot.client.file_watcher.reconciliation_required");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].labels, (base::metrics::Labels{{"reason", "queue_full"}}));
  auto warnings = h.log->with_message(kReconciliation);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields["reason"], "queue_full");
  EXPECT_EQ(warnings[0].target, "codebase_snapshot::file_watcher");
  // Drained meanwhile: still nothing is forwarded until the manager reconciles.
  while (h.queue->try_recv()) {
  }
  h.handle(changed(NotificationKind::Modify, {"/w/late"}));
  EXPECT_EQ(h.queue->len(), 0u);
}

TEST(FileWatcherHandler, RescanThenErrorCountsOnce) {
  auto metrics = test_support::MetricCapture::install();
  ASSERT_TRUE(metrics);
  Handler h;
  Notification overflow;
  overflow.rescan = true;
  h.handle(overflow);
  EXPECT_TRUE(h.reconciling());
  EXPECT_TRUE(h.healthy());
  h.handle(std::unexpected(WatchError::watch_limit("/w/deep")));
  EXPECT_FALSE(h.healthy());
  auto counted = metrics->of("codebase_snapshot.client.file_watcher.reconciliation_required");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].labels, (base::metrics::Labels{{"reason", "watcher_rescan"}}));
  EXPECT_EQ(h.log->count(kReconciliation), 1u);
  auto errors = h.log->with_message("File watcher error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].fields["error"],
            "inotify watcher error: inotify watch limit reached (fs.inotify.max_user_watches) at /w/deep");
}

TEST(FileWatcherHandler, ClosedQueueClearsHealthy) {
  auto metrics = test_support::MetricCapture::install();
  ASSERT_TRUE(metrics);
  Handler h;
  h.queue.reset();
  h.handle(changed(NotificationKind::Create, {"/w/a"}));
  EXPECT_FALSE(h.healthy());
  EXPECT_TRUE(h.reconciling());
  auto counted = metrics->of("codebase_snapshot.client.file_watcher.reconciliation_required");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].labels, (base::metrics::Labels{{"reason", "queue_disconnected"}}));
  EXPECT_EQ(h.log->count("File watcher event channel closed"), 1u);
}

// Takes what the watcher queued within `wait`.
std::vector<std::string> queued_paths(const base::chan::Receiver<FileWatcherEvent>& queue,
                                      std::chrono::milliseconds wait = 300ms) {
  std::vector<std::string> out;
  while (auto event = queue.recv_timeout(wait))
    for (auto& p : *event) out.push_back(std::move(p));
  return out;
}

TEST(FileWatcher, WritesQueueTheirPathsReadsNothing) {
  ScratchDir dir;
  write_file(dir / "src/main.c", "int main;\n");
  auto [tx, rx] = base::chan::bounded<FileWatcherEvent>(kEventQueueCapacity);
  auto watcher = FileWatcher::create(std::move(tx));
  ASSERT_TRUE(watcher) << watcher.error().message();
  ASSERT_TRUE(watcher->watcher->watch(dir.path().string()));
  watcher->watched_roots.insert(dir.path().string());

  {
    std::ifstream in(dir / "src/main.c");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_FALSE(text.empty());
  }
  EXPECT_TRUE(queued_paths(rx).empty());

  write_file(dir / "src/main.c", "int main(void);\n");
  auto paths = queued_paths(rx);
  ASSERT_FALSE(paths.empty());
  for (const auto& p : paths) EXPECT_EQ(p, (dir / "src/main.c").string());

  // After unwatching, nothing more arrives; a root that is no longer watched
  // is logged and dropped all the same.
  watcher->watched_roots.insert((dir / "never-watched").string());
  auto log = std::make_shared<test_support::LogCapture>();
  {
    base::log::DefaultGuard guard(log);
    unwatch_all(*watcher);
  }
  EXPECT_TRUE(watcher->watched_roots.empty());
  auto failed = log->with_message("Failed to unwatch root during cleanup");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["path"], (dir / "never-watched").string());
  write_file(dir / "src/other.c", "x");
  EXPECT_TRUE(queued_paths(rx).empty());
  unwatch_all(*watcher);  // no roots: nothing to do
  EXPECT_TRUE(watcher->healthy->load());
}

// Runs in a user namespace of its own (see below), where the watch limit can
// be lowered without touching the machine's.
void watch_limit_checks() {
  std::ofstream("/proc/sys/user/max_inotify_watches") << 4;
  auto metrics = test_support::MetricCapture::install();
  ASSERT_TRUE(metrics);
  // The handler logs from the watcher's own thread.
  auto log = std::make_shared<test_support::LogCapture>();
  ASSERT_TRUE(base::log::set_global_default(log));
  ScratchDir big, small;
  for (const char* d : {"a", "b", "c", "d", "e"}) std::filesystem::create_directories(big / d);
  std::filesystem::create_directories(small / "a");
  auto [tx, rx] = base::chan::bounded<FileWatcherEvent>(kEventQueueCapacity);
  auto watcher = FileWatcher::create(std::move(tx));
  ASSERT_TRUE(watcher) << watcher.error().message();

  // Six directories with room for four: a failed watch, nothing kept.
  auto failed = watcher->watcher->watch(big.path().string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, WatchError::Kind::WatchLimit);
  ASSERT_TRUE(watcher->watcher->watch(small.path().string()));
  EXPECT_TRUE(watcher->healthy->load());

  // New directories past the limit: the event thread reports the failure.
  for (const char* d : {"b", "c", "d"}) std::filesystem::create_directories(small / d);
  // The error's log line comes last, after both flags and the count.
  const auto logged = [&] { return !log->with_message("File watcher error").empty(); };
  for (int i = 0; i < 3000 && !logged(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(watcher->healthy->load());
  EXPECT_TRUE(watcher->reconciliation_required->load());
  auto counted = metrics->of("codebase_snapshot.client.file_watcher.reconciliation_required");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].labels, (base::metrics::Labels{{"reason", "watcher_error"}}));
  auto errors = log->with_message("File watcher error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].fields["error"].starts_with("inotify watcher error: inotify watch limit reached"));
}

TEST(FileWatcher, WatchLimitIsAFailedWatch) {
  if (std::getenv("DORVIL_WATCH_LIMIT_CHILD") != nullptr) return watch_limit_checks();
  const auto probe = test_support::run_shell("unshare -Ur true 2>/dev/null");
  if (probe.status != 0) GTEST_SKIP() << "user namespaces are not available";
  const auto child = test_support::run_shell(
      "DORVIL_WATCH_LIMIT_CHILD=1 unshare -Ur " + test_support::shell_quote(std::filesystem::read_symlink("/proc/self/exe").string()) +
      " --gtest_filter=FileWatcher.WatchLimitIsAFailedWatch 2>&1");
  EXPECT_EQ(child.status, 0) << child.out;
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

}  // namespace
}  // namespace codebase_snapshot_watch
