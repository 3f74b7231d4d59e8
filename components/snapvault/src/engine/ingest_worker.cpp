#include "snapvault/engine/ingest_worker.hpp"

#include "base/error.hpp"

namespace snapvault::engine {

Result<IngestWorkerOutput> ingest_worker(IngestJob& job) {
  PackWriter writer(job.pack_dir);
  if (job.max_pack_size) writer.with_max_pack_size(*job.max_pack_size);
  IngestWorkerOutput out;
  for (;;) {
    const std::uint64_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.item_count) break;
    if (i >= job.items.size()) base::panic("ingest item out of range");
    auto outcome = pack::ingest::write_path_blob(writer, job.root, job.items[i], job.max_blob_size);
    if (!outcome) return std::unexpected(outcome.error());
    out.outcomes.emplace_back(i, std::move(*outcome));
  }
  auto packs = writer.finish();
  if (!packs) return std::unexpected(packs.error());
  out.packs = std::move(*packs);
  return out;
}

}  // namespace snapvault::engine
