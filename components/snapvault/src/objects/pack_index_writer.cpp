#include "snapvault/objects/pack_index_writer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"

namespace snapvault::pack::index {
namespace {

constexpr const char* kLogTarget = "snapvault::objects::pack::index";
constexpr std::uint64_t kLargeOffsetLimit = 0x80000000u;

// Output that also feeds the index checksum.
class HashingOutput {
 public:
  explicit HashingOutput(io::BufferedFile& out) : out_(out) {}

  Result<void> write(std::span<const std::uint8_t> bytes) {
    sha_.update(bytes);
    if (auto written = out_.write(bytes); !written) return std::unexpected(SnapshotError(written.error()));
    return {};
  }
  Result<void> u32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return write(b);
  }
  Result<void> u64(std::uint64_t v) {
    if (auto hi = u32(static_cast<std::uint32_t>(v >> 32)); !hi) return hi;
    return u32(static_cast<std::uint32_t>(v));
  }
  base::Sha1Result finish() { return sha_.finish(); }

 private:
  io::BufferedFile& out_;
  base::Sha1 sha_;
};

SnapshotError write_failed(std::string text) {
  return PackError::write_failed(BoxedError::from_io(IoError::custom(IoErrorKind::Other, std::move(text))));
}

void sort_by_id(std::vector<PackEntryRecord>& entries) {
  auto by_id = [](const PackEntryRecord& a, const PackEntryRecord& b) { return a.id < b.id; };
  if (entries.size() <= 20) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      for (std::size_t j = i; j > 0 && by_id(entries[j], entries[j - 1]); --j) std::swap(entries[j], entries[j - 1]);
    }
  } else {
    std::stable_sort(entries.begin(), entries.end(), by_id);
  }
}

}  // namespace

Result<void> write_index_v2(io::BufferedFile& out, std::vector<PackEntryRecord>& entries,
                            const base::Sha1Digest& pack_checksum, const IndexWriteOptions& options) {
  sort_by_id(entries);
  HashingOutput h(out);
  static constexpr std::uint8_t kMagic[8] = {0xFF, 0x74, 0x4F, 0x63, 0, 0, 0, 2};
  if (auto r = h.write(kMagic); !r) return r;

  std::uint32_t fanout[256] = {};
  for (const auto& e : entries) ++fanout[e.id.bytes[0]];
  std::uint32_t running = 0;
  for (std::uint32_t count : fanout) {
    running += count;
    if (auto r = h.u32(running); !r) return r;
  }
  for (const auto& e : entries)
    if (auto r = h.write(e.id.bytes); !r) return r;
  for (const auto& e : entries)
    if (auto r = h.u32(e.crc32); !r) return r;

  std::vector<std::uint64_t> large;
  std::uint64_t counter = options.large_offsets_before_for_testing;
  for (const auto& e : entries) {
    if (e.offset < kLargeOffsetLimit) {
      if (auto r = h.u32(static_cast<std::uint32_t>(e.offset)); !r) return r;
      continue;
    }
    if (counter > 0x7FFFFFFFu)
      return std::unexpected(
          write_failed("V2 pack index: too many large offsets (exceeds 2^31 entries in 64-bit table)"));
    large.push_back(e.offset);
    if (auto r = h.u32(static_cast<std::uint32_t>(0x80000000u | counter)); !r) return r;
    ++counter;
  }
  for (std::uint64_t offset : large)
    if (auto r = h.u64(offset); !r) return r;
  if (auto r = h.write(pack_checksum); !r) return r;

  base::Sha1Result checksum = h.finish();
  if (options.digest_filter) options.digest_filter(checksum);
  if (checksum.collision) return std::unexpected(write_failed(std::string(base::kSha1CollisionText)));
  if (auto written = out.write(checksum.digest); !written) return std::unexpected(SnapshotError(written.error()));
  LOG_DEBUG(kLogTarget, fmt::format("Wrote V2 index: {} objects, {} large offsets", entries.size(), large.size()));
  return {};
}

}  // namespace snapvault::pack::index
