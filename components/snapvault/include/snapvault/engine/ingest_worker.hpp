// The pack ingest worker of a snapshot: several run at once over one
// `IngestJob`, each claiming the next unclaimed item (an atomic counter) and
// writing its blob into a `PackWriter` of its own, so a worker that meets
// large files simply takes fewer items.
//
// Thread safety: the job is shared; its counter is the only thing written.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "snapvault/objects/ingest.hpp"

namespace snapvault::engine {

struct IngestJob {
  io::WorktreeRoot root;  // the items' paths are relative to it
  std::vector<pack::ingest::IngestItem> items;
  std::filesystem::path pack_dir;
  std::uint64_t max_blob_size = 0;
  std::optional<std::uint64_t> max_pack_size;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> item_count{0};  // lowered to 0 to stop the workers early
};

struct IngestWorkerOutput {
  // (item position, outcome), in claim order.
  std::vector<std::pair<std::uint64_t, pack::ingest::IngestOutcome>> outcomes;
  std::vector<std::filesystem::path> packs;  // ".pack" paths finished
};

// The first blob-writing or finishing error ends the worker; its unfinished
// pack is discarded, packs it already finished stay.
Result<IngestWorkerOutput> ingest_worker(IngestJob& job);

}  // namespace snapvault::engine
