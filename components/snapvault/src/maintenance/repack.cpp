#include "snapvault/maintenance/repack.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "snapvault/objects/pack_index.hpp"
#include "snapvault/objects/pack_reader.hpp"
#include "snapvault/objects/pack_writer.hpp"

namespace snapvault::maintenance {
namespace {

constexpr const char* kInventoryTarget = "snapvault::maintenance::inventory";
constexpr const char* kRepackTarget = "snapvault::maintenance::repack";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

}  // namespace

std::string_view display(MaintenanceLane lane) {
  switch (lane) {
    case MaintenanceLane::Scan: return "scan";
    case MaintenanceLane::ShadowRepack: return "shadow_repack";
    case MaintenanceLane::BlobRepack: return "blob_repack";
  }
  return "scan";
}

std::string_view display(RepackTarget target) { return target == RepackTarget::Shadow ? "shadow" : "blob"; }

namespace inventory {

std::vector<PackInventoryEntry> inventory_packs(const std::filesystem::path& pack_dir) {
  std::vector<PackInventoryEntry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(pack_dir, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!pack::index_file_stem(it->path().filename())) continue;
    const std::filesystem::path idx_path = it->path();
    std::filesystem::path pack_path = idx_path;
    pack_path.replace_extension("pack");
    struct stat pack_st {};
    if (::stat(pack_path.c_str(), &pack_st) != 0 || !S_ISREG(pack_st.st_mode)) continue;
    auto index = pack::PackIndex::open(idx_path);
    if (!index) {
      LOG_DEBUG(kInventoryTarget,
                fmt::format("Skipping unreadable index {}: {}", idx_path.string(), index.error().message()));
      continue;
    }
    PackInventoryEntry entry{idx_path, pack_path, {}, static_cast<std::uint64_t>(pack_st.st_size), index->count()};
    struct stat idx_st {};
    if (::lstat(idx_path.c_str(), &idx_st) == 0 && idx_st.st_mtim.tv_sec >= 0) {
      entry.mtime = std::chrono::seconds(idx_st.st_mtim.tv_sec) + std::chrono::nanoseconds(idx_st.st_mtim.tv_nsec);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace inventory

namespace repack {

std::optional<std::size_t> geometric_break_point(std::span<const std::uint32_t> sorted_counts,
                                                 std::uint32_t factor) {
  const std::size_t n = sorted_counts.size();
  if (n < 2) return n;
  std::vector<std::uint64_t> below(n, 0);  // sum of the counts before each position
  for (std::size_t i = 1; i < n; ++i) below[i] = saturating_add(below[i - 1], sorted_counts[i - 1]);
  for (std::size_t i = n - 1; i >= 1; --i) {
    if (sorted_counts[i] < saturating_mul(factor, below[i])) {
      if (i == n - 1) return std::nullopt;
      return i + 1;
    }
  }
  return 1;
}

Result<std::optional<RepackOutcome>> geometric_repack(const RepackConfig& config) {
  std::vector<PackInventoryEntry> packs = inventory::inventory_packs(config.pack_dir);
  std::stable_sort(packs.begin(), packs.end(),
                   [](const auto& a, const auto& b) { return a.object_count < b.object_count; });

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(now) - config.min_age;
  std::erase_if(packs, [&](const PackInventoryEntry& p) { return p.mtime > cutoff; });
  const std::size_t before = packs.size();
  std::erase_if(packs, [&](const PackInventoryEntry& p) { return p.size_bytes > config.max_pack_bytes; });
  if (packs.size() != before) {
    LOG_DEBUG(kRepackTarget, fmt::format("Filtered {} oversized packs (> {} bytes) from repack candidates",
                                         before - packs.size(), config.max_pack_bytes));
  }
  if (packs.size() < 2) return std::nullopt;

  std::vector<std::uint32_t> counts;
  for (const auto& p : packs) counts.push_back(p.object_count);
  std::size_t take = 0;
  if (auto point = geometric_break_point(counts, config.factor)) {
    take = *point;
  } else if (packs.size() > config.pack_count_threshold) {
    take = packs.size();
  }
  take = static_cast<std::size_t>(std::min<std::uint64_t>(take, config.max_packs_per_run));
  std::uint64_t run_bytes = 0;
  std::size_t fits = 0;
  for (; fits < take; ++fits) {
    const std::uint64_t next = saturating_add(run_bytes, packs[fits].size_bytes);
    if (next > config.max_run_bytes) break;
    run_bytes = next;
  }
  if (fits < 2) return std::nullopt;
  packs.resize(fits);

  std::uint64_t total_objects = 0;
  for (const auto& p : packs) total_objects += p.object_count;
  LOG_INFO(kRepackTarget, fmt::format("Geometric repack: merging {} packs (~{} objects, {} bytes on disk)",
                                      packs.size(), total_objects, run_bytes));

  PackReader reader(config.pack_dir);
  PackWriter writer(config.pack_dir);
  std::unordered_set<Oid, OidHash> written;
  written.reserve(static_cast<std::size_t>(total_objects));
  for (const auto& p : packs) {
    auto slot_index = reader.load_pack(p.idx_path, p.pack_path);
    if (!slot_index) return std::unexpected(std::move(slot_index.error()));
    auto file = reader.open_data_closing_all(*slot_index);
    if (!file) return std::unexpected(std::move(file.error()));
    PackSlot& slot = reader.slot(*slot_index);
    const pack::PackIndex& index = slot.index();
    for (std::uint32_t i = 0; i < index.count(); ++i) {
      auto header = pack::pread::read_entry_header(slot, *file, i, reader.header_buf());
      if (!header) return std::unexpected(SnapshotError(std::move(header.error())));
      if (header->is_delta()) {
        PackReadError e{PackReadError::Kind::Integrity};
        e.integrity = fmt::format("unexpected delta entry at offset {} in {}", header->offset, p.pack_path.string());
        return std::unexpected(std::move(e));
      }
    }
    std::vector<std::uint32_t> order(index.count());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return index.offset(a) < index.offset(b); });
    for (const std::uint32_t i : order) {
      const Oid id = index.id(i);
      if (!written.insert(id).second) continue;
      auto range = slot.raw_entry_range(*file, i);
      if (!range) return std::unexpected(std::move(range.error()));
      const std::uint64_t length = range->source.remaining;
      if (auto copied = writer.copy_raw_entry(id, range->source, length, range->has_crc, range->crc32); !copied) {
        return std::unexpected(std::move(copied.error()));
      }
    }
  }
  auto finished = writer.finish();
  if (!finished) return std::unexpected(std::move(finished.error()));
  if (finished->empty()) {
    LOG_DEBUG(kRepackTarget, "Geometric repack: no output packs produced (all entries were duplicates?)");
  } else {
    LOG_INFO(kRepackTarget, fmt::format("Geometric repack: wrote {} objects to {} output pack(s)", written.size(),
                                        finished->size()));
  }

  std::vector<std::filesystem::path> fresh;
  for (const auto& pack_path : *finished) {
    fresh.push_back(pack_path);
    fresh.push_back(std::filesystem::path(pack_path).replace_extension("idx"));
  }
  auto is_fresh = [&](const std::filesystem::path& path) { return std::ranges::find(fresh, path) != fresh.end(); };
  RepackOutcome outcome;
  for (const auto& p : packs) {
    if (!is_fresh(p.pack_path)) outcome.obsolete_files.push_back(p.pack_path);
    if (!is_fresh(p.idx_path)) outcome.obsolete_files.push_back(p.idx_path);
  }
  outcome.packs_merged = packs.size();
  outcome.objects_written = written.size();
  return outcome;
}

}  // namespace repack
}  // namespace snapvault::maintenance
