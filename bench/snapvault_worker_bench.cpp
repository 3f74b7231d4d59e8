// Snapshotter worker speed, one codebase per call:
//   snapvault_worker_bench startup BASE ROOT UUID
//       builds the snapshotter and runs its start-up (cold: leader; a second
//       uuid on the same ROOT adopts the shared baseline).
//   snapvault_worker_bench scan BASE ROOT UUID
//       after start-up, one scan-lane pass over the worktree.
//   snapvault_worker_bench commit BASE ROOT UUID FILE
//       after start-up, appends a line to FILE and times the command that
//       snapshots it, from send to reply, through the worker's channel.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "snapvault/engine/scan_lane.hpp"
#include "snapvault/engine/snapshotter.hpp"
#include "snapvault/engine/worker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

snapvault::SnapshotterConfig config(const char* base, const char* uuid) {
  snapvault::SnapshotterConfig c;
  c.base_dir = base;
  c.codebase_uuid = uuid;
  c.scan_interval.reset();
  c.shadow_repack.reset();
  c.blob_repack.reset();
  return c;
}

std::unique_ptr<snapvault::Snapshotter> started(const char* base, const char* root, const char* uuid,
                                                double* seconds = nullptr) {
  const auto start = Clock::now();
  auto s = snapvault::Snapshotter::create(root, config(base, uuid), start);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return nullptr;
  }
  if (auto up = (*s)->startup(snapvault::SnapshotOptions{}); !up) {
    std::fprintf(stderr, "%s\n", up.error().message().c_str());
    return nullptr;
  }
  if (seconds) *seconds = seconds_since(start);
  return std::move(*s);
}

int startup(const char* base, const char* root, const char* uuid) {
  double seconds = 0;
  auto s = started(base, root, uuid, &seconds);
  if (!s) return 1;
  std::printf("startup entries=%zu seconds=%.3f\n", s->index().size(), seconds);
  return 0;
}

int scan(const char* base, const char* root, const char* uuid) {
  auto s = started(base, root, uuid);
  if (!s) return 1;
  auto [tx, rx] = base::chan::unbounded<snapvault::LaneResult>();
  snapvault::ScanJob job{s->index().state().entries, s->index().state().paths, s->index().write_time(),
                         snapvault::IgnoreContext{s->root(), s->config().ignore, s->ignore_rules()}, 0, 0,
                         snapvault::ignore::walk::walker_threads()};
  const auto start = Clock::now();
  snapvault::run_scan_worker(std::move(job), tx);
  const double seconds = seconds_since(start);
  auto result = rx.try_recv();
  const auto* patch = result ? std::get_if<snapvault::ScanPatch>(&result->value) : nullptr;
  if (patch == nullptr) return 1;
  std::printf("scan entries=%llu changed=%llu discovered=%llu seconds=%.3f\n",
              static_cast<unsigned long long>(patch->entries_scanned),
              static_cast<unsigned long long>(patch->changed_detected),
              static_cast<unsigned long long>(patch->files_discovered), seconds);
  return 0;
}

int commit(const char* base, const char* root, const char* uuid, const std::string& file) {
  auto [tx, rx] = base::chan::unbounded<snapvault::SnapshotterCommand>();
  auto [reply, up] = base::rt::oneshot<snapvault::StartupOutcome>();
  std::thread worker([start = std::make_shared<snapvault::SnapshotterWorkerStart>(snapvault::SnapshotterWorkerStart{
                          nullptr, rx, root, config(base, uuid), snapvault::SnapshotOptions{}, std::move(reply)})] {
    snapvault::run_snapshotter_worker(std::move(*start));
  });
  // The start-up is awaited through a first command: it runs after start-up.
  std::promise<void> ready;
  (void)tx.send(snapvault::SnapshotterCommand::run(false, [&](snapvault::Snapshotter&) { ready.set_value(); }));
  ready.get_future().get();
  std::ofstream(std::string(root) + "/" + file, std::ios::app) << "// edited\n";
  std::promise<bool> done;
  const auto start = Clock::now();
  (void)tx.send(snapvault::SnapshotterCommand::record_changes({file}));
  (void)tx.send(snapvault::SnapshotterCommand::run(true, [&](snapvault::Snapshotter& s) {
    done.set_value(s.snapshot(snapvault::SnapshotOptions{}).has_value());
  }));
  const bool ok = done.get_future().get();
  const double seconds = seconds_since(start);
  { auto closed = std::move(tx); }
  worker.join();
  std::printf("commit ok=%d seconds=%.3f\n", ok ? 1 : 0, seconds);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "startup" && argc == 5) return startup(argv[2], argv[3], argv[4]);
  if (mode == "scan" && argc == 5) return scan(argv[2], argv[3], argv[4]);
  if (mode == "commit" && argc == 6) return commit(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr, "usage: snapvault_worker_bench startup|scan BASE ROOT UUID | commit BASE ROOT UUID FILE\n");
  return 2;
}
