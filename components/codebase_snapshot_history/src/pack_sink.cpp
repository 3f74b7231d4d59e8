#include "codebase_snapshot_history/pack_sink.hpp"

#include <zlib.h>

#include <algorithm>

#include "base/log.hpp"
#include "snapvault/objects/pack_entry_header.hpp"

namespace codebase_snapshot_history {
namespace {

constexpr std::string_view kSourceTarget = "codebase_snapshot_history::pack::source";
constexpr std::string_view kSinkTarget = "codebase_snapshot_history::pack::sink";
constexpr std::size_t kCopyPiece = 65536;
constexpr std::uint64_t kTrailerSize = 20;

HistoryPackError writer_error(const snapvault::SnapshotError& error) { return HistoryPackError::writer(error.message()); }

// The index and data of one pack, or the stage that failed.
std::expected<SourcePack, std::string_view> open_source_pack(const std::filesystem::path& idx_path) {
  auto index = snapvault::pack::PackIndex::open(idx_path);
  if (!index) return std::unexpected("open .idx");
  std::filesystem::path pack_path = idx_path;
  pack_path.replace_extension("pack");
  auto data = snapvault::io::MappedFile::open(pack_path);
  if (!data) return std::unexpected("open .pack");
  const std::uint64_t size = data->bytes().size();
  // Every entry must start after the 12-byte header and end before the trailer.
  if (size < 12 + kTrailerSize) return std::unexpected("open .pack");
  std::vector<std::uint64_t> offsets(index->count());
  for (std::uint32_t i = 0; i < index->count(); ++i) {
    offsets[i] = index->offset(i);
    if (offsets[i] < 12 || offsets[i] >= size - kTrailerSize) return std::unexpected("open .pack");
  }
  std::ranges::sort(offsets);
  return SourcePack{std::move(pack_path), std::move(*index), std::move(*data), std::move(offsets)};
}

}  // namespace

std::vector<SourcePack> open_source_packs(const std::filesystem::path& objects_dir) {
  std::vector<SourcePack> sources;
  const std::filesystem::path pack_dir = objects_dir / "pack";
  std::error_code ec;
  std::filesystem::directory_iterator it(pack_dir, ec);
  if (ec) {
    LOG_WARN(kSourceTarget, "could not read pack directory; raw-copy path disabled for this cycle",
             {"pack_dir", pack_dir.string()}, {"error", ec.message()});
    return sources;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      LOG_WARN(kSourceTarget, "skipping unreadable pack-dir entry", {"pack_dir", pack_dir.string()},
               {"error", ec.message()});
      break;
    }
    const std::filesystem::path& path = it->path();
    if (!snapvault::pack::index_file_stem(path.filename())) continue;
    auto source = open_source_pack(path);
    if (!source) {
      LOG_WARN(kSourceTarget, "could not load source pack for raw-copy; its objects will fall back to the slower path",
               {"idx_path", path.string()}, {"stage", source.error()});
      continue;
    }
    sources.push_back(std::move(*source));
  }
  return sources;
}

HistoryPackSink::HistoryPackSink(const std::filesystem::path& pack_dir, std::vector<SourcePack> sources,
                                 std::uint64_t max_pack_size_bytes)
    : writer_(pack_dir), sources_(std::move(sources)), max_pack_size_bytes_(max_pack_size_bytes) {}

std::expected<AddOutcome, CycleError> HistoryPackSink::add_object_with_data(ObjectKind kind, const snapvault::Oid& id,
                                                                            std::span<const std::uint8_t> bytes) {
  if (written_.contains(id)) return AddOutcome::AlreadyPresent;
  auto copied = copy_raw_by_id(id);
  if (!copied) return std::unexpected(std::move(copied.error()));
  if (*copied) return AddOutcome::Written;
  if (auto written = write_object_data(kind, bytes); !written) return std::unexpected(std::move(written.error()));
  return AddOutcome::Written;
}

std::expected<void, CycleError> HistoryPackSink::write_object_data(ObjectKind kind, std::span<const std::uint8_t> bytes) {
  auto id = writer_.write_object(kind, bytes);
  if (!id) return std::unexpected(writer_error(id.error()));
  written_.insert(*id);
  return {};
}

std::expected<bool, CycleError> HistoryPackSink::copy_raw_by_id(const snapvault::Oid& id) {
  for (const SourcePack& source : sources_) {
    const auto position = source.index.find(id);
    if (!position) continue;
    const std::uint64_t start = source.index.offset(*position);
    const auto at = std::ranges::lower_bound(source.entry_offsets, start);
    if (at == source.entry_offsets.end() || *at != start) continue;
    const std::span<const std::uint8_t> data = source.data.bytes();
    const std::uint64_t end = std::next(at) != source.entry_offsets.end() ? *std::next(at) : data.size() - kTrailerSize;
    if (end < start || end > data.size() - kTrailerSize) continue;
    const std::span<const std::uint8_t> entry = data.subspan(start, end - start);

    auto header = snapvault::pack::parse_entry_header(entry, start);
    if (!header || header->is_delta()) return false;
    if (source.index.has_crc()) {
      const std::uint32_t expected = source.index.crc32(*position);
      const auto computed =
          static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), entry.data(), entry.size()));
      if (computed != expected) {
        LOG_WARN(kSinkTarget, "source pack CRC32 mismatch on raw-copy attempt", {"oid", id.hex()},
                 {"expected", expected}, {"computed", computed});
        return false;
      }
    }
    if (writer_.poisoned()) return std::unexpected(writer_error(writer_.poisoned_error()));
    if (entry.empty()) {
      writer_.poison();
      return std::unexpected(HistoryPackError::writer("entry_len is 0 \u2014 cannot copy a zero-length pack entry"));
    }
    if (auto opened = writer_.ensure_temp_pack(); !opened) return std::unexpected(writer_error(opened.error()));
    uLong crc = crc32_z(0, nullptr, 0);
    for (std::size_t done = 0; done < entry.size();) {
      const auto piece = entry.subspan(done, std::min(kCopyPiece, entry.size() - done));
      if (auto wrote = writer_.temp_output().write(piece); !wrote) {
        writer_.poison();
        return std::unexpected(writer_error(snapvault::SnapshotError(wrote.error())));
      }
      crc = crc32_z(crc, piece.data(), piece.size());
      done += piece.size();
    }
    if (auto recorded = writer_.record_entry(id, static_cast<std::uint32_t>(crc), entry.size()); !recorded)
      return std::unexpected(writer_error(recorded.error()));
    written_.insert(id);
    return true;
  }
  return false;
}

}  // namespace codebase_snapshot_history
