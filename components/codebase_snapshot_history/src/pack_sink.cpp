#include "codebase_snapshot_history/pack_sink.hpp"

#include <zlib.h>

#include <algorithm>

#include "base/log.hpp"
#include "snapvault/objects/pack_entry.hpp"
#include "snapvault/objects/pack_entry_header.hpp"

namespace codebase_snapshot_history {
namespace {

constexpr std::string_view kSinkTarget = "codebase_snapshot_history::pack::sink";
constexpr std::size_t kCopyPiece = 65536;
// Entries up to this long are read once for both the CRC32 check and the copy.
constexpr std::size_t kCopyBuffer = 262144;


HistoryPackError writer_error(const snapvault::SnapshotError& error) { return HistoryPackError::writer(error.message()); }

std::uint32_t crc_of(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(crc32_z(crc, bytes.data(), bytes.size()));
}

}  // namespace

HistoryPackSink::HistoryPackSink(const std::filesystem::path& pack_dir, std::vector<SourcePack> sources,
                                 std::uint64_t max_pack_size_bytes)
    : writer_(pack_dir),
      sources_(std::move(sources)),
      deltas_(sources_, pack_dir),
      max_pack_size_bytes_(max_pack_size_bytes) {}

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

std::expected<void, CycleError> HistoryPackSink::write_checked_object(ObjectKind kind, const snapvault::Oid& id,
                                                                      std::span<const std::uint8_t> bytes) {
  return compress_into_pack(kind, id, bytes.size(), [&](std::uint64_t offset, std::size_t length) {
    return std::expected<std::span<const std::uint8_t>, snapvault::IoError>(
        bytes.subspan(static_cast<std::size_t>(offset), length));
  });
}

std::optional<std::vector<std::uint8_t>> HistoryPackSink::read_stored(const snapvault::Oid& id, ObjectKind kind) {
  auto bytes = deltas_.read(id, kind);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<DeltaResolver::Probe> HistoryPackSink::find_delta(const snapvault::Oid& id) {
  auto probed = deltas_.probe(id);
  if (!probed) return std::nullopt;
  return *probed;
}

std::expected<bool, CycleError> HistoryPackSink::write_resolved_delta(const snapvault::Oid& id) {
  auto resolved = deltas_.resolve(id);
  if (!resolved) {
    LOG_DEBUG(kSinkTarget, "delta chain not resolved from the source packs; reading through the repository",
              {"oid", id.hex()}, {"reason", resolved.error()});
    return false;
  }
  const int fd = resolved->fd;
  auto written = compress_into_pack(
      resolved->kind, id, resolved->size,
      [&](std::uint64_t offset, std::size_t length) -> std::expected<std::span<const std::uint8_t>, snapvault::IoError> {
        if (resolved->in_memory) return resolved->bytes.subspan(static_cast<std::size_t>(offset), length);
        if (buffer_.size() < length) buffer_.resize(length);
        const std::span<std::uint8_t> out(buffer_.data(), length);
        if (auto read = read_exact_at(fd, offset, out); !read) return std::unexpected(std::move(read.error()));
        return out;
      });
  if (!written) return std::unexpected(std::move(written.error()));
  return true;
}

std::expected<void, CycleError> HistoryPackSink::compress_into_pack(ObjectKind kind, const snapvault::Oid& id,
                                                                    std::uint64_t size, const PieceReader& piece_at) {
  if (writer_.poisoned()) return std::unexpected(writer_error(writer_.poisoned_error()));
  if (auto opened = writer_.ensure_temp_pack(); !opened) return std::unexpected(writer_error(opened.error()));
  auto fail = [&](snapvault::IoError error) -> std::expected<void, CycleError> {
    writer_.poison();
    return std::unexpected(writer_error(snapvault::SnapshotError(std::move(error))));
  };
  std::uint32_t crc = 0;
  auto header_length = snapvault::pack::encode_entry_header(kind, size, writer_.temp_output(), crc);
  if (!header_length) return fail(std::move(header_length.error()));
  snapvault::pack::EntryDeflater& deflater = writer_.deflater();
  deflater.reset();
  for (std::uint64_t at = 0; at < size;) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, size - at));
    auto piece = piece_at(at, length);
    if (!piece) return fail(std::move(piece.error()));
    if (auto fed = deflater.feed(*piece, writer_.temp_output(), crc); !fed) return fail(std::move(fed.error()));
    at += length;
  }
  if (auto done = deflater.finish(writer_.temp_output(), crc); !done) return fail(std::move(done.error()));
  if (auto recorded = writer_.record_entry(id, crc, *header_length + deflater.compressed_bytes()); !recorded)
    return std::unexpected(writer_error(recorded.error()));
  written_.insert(id);
  return {};
}

std::expected<std::span<const std::uint8_t>, snapvault::IoError> HistoryPackSink::read_source(
    const SourcePack& source, std::uint64_t offset, std::size_t length) {
  if (buffer_.size() < length) buffer_.resize(length);
  const std::span<std::uint8_t> out(buffer_.data(), length);
  if (auto read = source.read(offset, out); !read) return std::unexpected(std::move(read.error()));
  return out;
}

std::optional<SourceEntry> HistoryPackSink::find_whole_entry(const snapvault::Oid& id) {
  auto entry = deltas_.locate(id);
  if (!entry || entry->header.is_delta()) return std::nullopt;
  return entry;
}

std::expected<bool, CycleError> HistoryPackSink::copy_raw_by_id(const snapvault::Oid& id) {
  const std::optional<SourceEntry> entry = find_whole_entry(id);
  if (!entry) return false;
  return copy_entry(id, *entry);
}

std::expected<bool, CycleError> HistoryPackSink::copy_entry(const snapvault::Oid& id, const SourceEntry& entry) {
  const SourcePack& source = *entry.source;
  const std::uint64_t length = entry.end - entry.start;
  const bool checked = source.has_crc();
  // A short entry was most often read with its header already; one that
  // fits the buffer is read once; a longer one is read twice, its CRC32
  // checked before any of it goes into the pack.
  const bool whole = length <= kCopyBuffer;
  std::optional<std::span<const std::uint8_t>> held;
  if (length <= EntryHeads::kHeadBytes) {
    // One that cannot be read so is read below, as a longer one.
    if (auto head = deltas_.entry_heads().head(source, entry.start, entry.end)) held = *head;
  }
  std::uint32_t expected = 0;
  if (checked) {
    auto recorded = source.crc32(entry.position);
    if (!recorded) {
      LOG_WARN(kSinkTarget, "source pack read failed on raw-copy attempt", {"oid", id.hex()},
               {"error", recorded.error().message()});
      return false;
    }
    expected = *recorded;
    std::uint32_t computed = crc_of(0, held.value_or(std::span<const std::uint8_t>()));
    for (std::uint64_t done = held ? length : 0; done < length;) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(whole ? length : kCopyPiece, length - done));
      auto bytes = read_source(source, entry.start + done, piece);
      if (!bytes) {
        LOG_WARN(kSinkTarget, "source pack read failed on raw-copy attempt", {"oid", id.hex()},
                 {"error", bytes.error().message()});
        return false;
      }
      computed = crc_of(computed, *bytes);
      done += piece;
    }
    if (computed != expected) {
      LOG_WARN(kSinkTarget, "source pack CRC32 mismatch on raw-copy attempt", {"oid", id.hex()},
               {"expected", expected}, {"computed", computed});
      return false;
    }
  }
  if (writer_.poisoned()) return std::unexpected(writer_error(writer_.poisoned_error()));
  if (length == 0) {
    writer_.poison();
    return std::unexpected(HistoryPackError::writer("entry_len is 0 \u2014 cannot copy a zero-length pack entry"));
  }
  if (auto opened = writer_.ensure_temp_pack(); !opened) return std::unexpected(writer_error(opened.error()));
  auto fail = [&](snapvault::IoError error) -> std::expected<bool, CycleError> {
    writer_.poison();
    return std::unexpected(writer_error(snapvault::SnapshotError(std::move(error))));
  };
  std::uint32_t crc = checked ? expected : crc_of(0, {});
  if (held) {
    if (auto wrote = writer_.temp_output().write(*held); !wrote) return fail(std::move(wrote.error()));
    if (!checked) crc = crc_of(crc, *held);
  } else if (checked && whole) {
    // Still in the buffer from the check.
    if (auto wrote = writer_.temp_output().write(std::span<const std::uint8_t>(buffer_.data(), length)); !wrote)
      return fail(std::move(wrote.error()));
  } else {
    for (std::uint64_t done = 0; done < length;) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, length - done));
      auto bytes = read_source(source, entry.start + done, piece);
      if (!bytes) return fail(std::move(bytes.error()));
      if (auto wrote = writer_.temp_output().write(*bytes); !wrote) return fail(std::move(wrote.error()));
      if (!checked) crc = crc_of(crc, *bytes);
      done += piece;
    }
  }
  if (auto recorded = writer_.record_entry(id, crc, length); !recorded)
    return std::unexpected(writer_error(recorded.error()));
  written_.insert(id);
  return true;
}

}  // namespace codebase_snapshot_history
