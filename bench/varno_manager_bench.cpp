// Index manager benchmarks on a real repository.
//
//   varno_manager_bench [--workers N] [--changed N] [--events N] REPO
//
// bootstrap  the in-process bootstrap of REPO with an empty index cache;
// refresh    rewrite N files (default 1,000) of the worktree, record their
//            events and run one incremental refresh; the files are restored;
// events     N file events (default 200,000) over distinct paths through
//            the routing of one workspace, on this thread; mean cost.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/event_sink.hpp"
#include "index_manager/bootstrap.hpp"
#include "index_manager/file_event.hpp"
#include "index_manager/inprocess_builder.hpp"
#include "index_manager/manager.hpp"
#include "index_manager/refresh.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct QuietSink final : base::EventSink {
  bool verbose = false;
  void info(std::string message) override {
    if (verbose) std::fprintf(stderr, "  info: %s\n", message.c_str());
  }
  void error(std::string message) override { std::fprintf(stderr, "  error: %s\n", message.c_str()); }
  void trace(std::string) override {}
  void varnoctl_invocation(base::VarnoctlInvocationOutcome) override {}
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::size_t document_count(varno::IndexManager& manager) {
  auto read = manager.current.try_read();
  if (read.outcome != varno::IndexLock::TryRead::Acquired || read.guard->get() == nullptr) return 0;
  return read.guard->get()->document_count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t workers = 8;
  std::size_t changed = 1000;
  std::size_t events = 200000;
  fs::path repo;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--workers" && i + 1 < argc) workers = std::stoul(argv[++i]);
    else if (arg == "--changed" && i + 1 < argc) changed = std::stoul(argv[++i]);
    else if (arg == "--events" && i + 1 < argc) events = std::stoul(argv[++i]);
    else repo = arg;
  }
  if (repo.empty()) {
    std::fprintf(stderr, "usage: varno_manager_bench [--workers N] [--changed N] [--events N] REPO\n");
    return 2;
  }
  repo = fs::absolute(repo);

  auto pool = std::make_shared<varno::IndexWorkerPool>(workers);
  auto jobs = std::make_shared<varno::ThreadJobRunner>(2);
  auto sink = std::make_shared<QuietSink>();
  sink->verbose = true;
  varno::ManagerConfig config;
  config.root = repo;
  config.limits.max_in_memory_documents = 100000;
  config.limits.max_untracked_documents = 100000;
  auto builder = std::make_shared<varno::InProcessBuilder>(pool, ignore::FileFilter::NoFilter, std::nullopt);
  auto created = varno::IndexManager::create(std::move(config), pool, jobs, builder, sink);
  if (!created) {
    std::fprintf(stderr, "cannot open %s: %s\n", repo.c_str(), created.error().message().c_str());
    return 1;
  }
  auto manager = *created;

  // Bootstrap with an empty cache: a full in-process build, load and reset.
  auto start = Clock::now();
  auto booted = varno::bootstrap(*manager);
  const double bootstrap_s = seconds_since(start);
  if (!booted) {
    std::fprintf(stderr, "bootstrap failed: %s\n", booted.error().message().c_str());
    return 1;
  }
  std::printf("bootstrap: %.2f s, %zu documents, %zu workers\n", bootstrap_s, document_count(*manager), workers);

  // Incremental refresh after `changed` rewritten files.
  std::vector<std::pair<fs::path, std::string>> originals;
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator() &&
                                                         originals.size() < changed;
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->is_symlink() || it->file_size() > 200000) continue;
    const auto ext = it->path().extension();
    if (ext != ".c" && ext != ".h") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    originals.emplace_back(it->path(), std::move(text));
  }
  sink->verbose = false;
  // Files are replaced, never written in place: the tree may be a hard-linked
  // copy whose inodes are shared with the original.
  auto replace = [](const fs::path& path, const std::string& text) {
    fs::remove(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  for (const auto& [path, text] : originals) {
    replace(path, text + "/* varno manager bench */\n");
    manager->pending.record(fs::relative(path, repo).string(), varno::FileEventKind::Modified);
  }
  sink->verbose = true;
  start = Clock::now();
  varno::refresh(*manager);
  const double refresh_s = seconds_since(start);
  std::printf("refresh: %.3f s for %zu changed files\n", refresh_s, originals.size());
  for (const auto& [path, text] : originals) replace(path, text);
  sink->verbose = false;

  // File events on this thread. Thresholds high enough that no job is
  // spawned: the bookkeeping alone is measured.
  auto pool2 = std::make_shared<varno::IndexWorkerPool>(1);
  varno::ManagerConfig event_config;
  event_config.root = repo;
  event_config.limits.max_dirty_before_refresh = events * 2;
  event_config.limits.max_pending_before_signal = events * 2;
  auto event_manager = std::make_shared<varno::IndexManager>(std::move(event_config), pool2, jobs, builder, sink);
  varno::FileEventRouting routing;
  routing.workspaces.push_back({event_manager, [](std::uint64_t) {}});
  routing.notify_listeners = [](std::string_view) {};
  std::vector<std::string> paths;
  paths.reserve(events);
  for (std::size_t i = 0; i < events; ++i) {
    paths.push_back(repo.string() + "/drivers/gpu/file" + std::to_string(i % 4096) + "/n" + std::to_string(i) + ".c");
  }
  start = Clock::now();
  for (const auto& path : paths) varno::on_file_event(routing, varno::FileEventKind::Modified, path);
  const double events_s = seconds_since(start);
  std::printf("file event: %.3f us per event (%zu events, %zu pending)\n", events_s * 1e6 / events, events,
              event_manager->pending.len());
  jobs->wait_idle();
  return 0;
}
