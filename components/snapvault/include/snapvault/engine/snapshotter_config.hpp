// `SnapshotterConfig`: every engine setting of one codebase, with the
// product's defaults, and the seams tests replace (monotonic clock, the way
// lane threads are started).
//
// Thread safety: a plain value, copied into the worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "snapvault/engine/snapshot_commit.hpp"
#include "snapvault/engine/snapshot_writer.hpp"
#include "snapvault/ignore/walk.hpp"
#include "snapvault/io_error.hpp"

namespace snapvault {

// Settings of one repack lane; all but `interval` go to the geometric repack.
struct RepackPolicy {
  std::chrono::seconds min_age{0};
  std::chrono::seconds interval{0};  // from the end of a run or skip to the next check
  std::uint64_t min_packs = 4;
  std::uint64_t max_packs = 64;
  std::uint64_t max_pack_bytes = 0;
  std::uint64_t max_merge_bytes = 0;
  std::uint32_t factor = 2;

  static RepackPolicy shadow_defaults() {
    return {std::chrono::seconds(30), std::chrono::seconds(90), 4, 64, 16ull << 20, 64ull << 20, 2};
  }
  static RepackPolicy blob_defaults() {
    return {std::chrono::seconds(180), std::chrono::seconds(600), 4, 64, 256ull << 20, 512ull << 20, 2};
  }
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
// Starts a thread with the given name running `body`, or says why it could
// not (the real one is `base::spawn_thread`).
using ThreadSpawner = std::function<std::expected<std::thread, std::string>(std::string name,
                                                                           std::function<void()> body)>;

struct SnapshotterConfig {
  std::string codebase_uuid;          // required
  std::filesystem::path base_dir;     // required
  SnapshotIgnoreConfig ignore;
  std::uint64_t change_buffer_capacity = 50000;
  std::string ref_prefix = std::string(kSnapshotRefPrefix);
  WriterLimits limits;

  std::optional<std::chrono::seconds> scan_interval = std::chrono::seconds(300);
  std::optional<RepackPolicy> shadow_repack = RepackPolicy::shadow_defaults();
  std::optional<RepackPolicy> blob_repack = RepackPolicy::blob_defaults();
  // Set by the manager while the storage budget is exceeded: repacks skip.
  std::shared_ptr<const std::atomic<bool>> storage_pause;

  SteadyClock clock;            // empty: std::chrono::steady_clock
  ThreadSpawner spawn_thread;   // empty: base::spawn_thread
  // Processors for the scan's walk (0: unknown); empty: the available ones.
  std::function<std::size_t()> processor_count;

  std::chrono::steady_clock::time_point now() const {
    return clock ? clock() : std::chrono::steady_clock::now();
  }
  std::size_t processors() const {
    return processor_count ? processor_count() : base::rt::available_parallelism();
  }
  std::expected<std::thread, std::string> spawn(std::string name, std::function<void()> body) const {
    return spawn_thread ? spawn_thread(std::move(name), std::move(body))
                        : base::spawn_thread(std::move(name), std::move(body));
  }
};

}  // namespace snapvault
