#include "snapvault/objects/pack_index.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace snapvault::pack {
namespace {

constexpr std::size_t kFanoutBytes = 256 * 4;
constexpr std::size_t kTrailerBytes = 2 * Oid::kSize;
constexpr std::uint8_t kMagic[4] = {0xff, 0x74, 0x4f, 0x63};

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

std::unexpected<BoxedError> invalid(std::string reason) {
  return std::unexpected(BoxedError::from_text("invalid pack index: " + std::move(reason)));
}

}  // namespace

std::optional<std::string> index_file_stem(const std::filesystem::path& file_name) {
  const std::string& name = file_name.native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || !base::is_valid_utf8(name)) return std::nullopt;
  if (std::string_view(name).substr(dot + 1) != "idx") return std::nullopt;
  return name.substr(0, dot);
}

std::expected<PackIndex, BoxedError> PackIndex::open(const std::filesystem::path& path) {
  auto mapped = io::MappedFile::open(path);
  if (!mapped) {
    return std::unexpected(BoxedError(fmt::format("failed to open {}: {}", path.string(), mapped.error().message()),
                                      mapped.error().debug()));
  }
  PackIndex index;
  index.mapping_ = std::move(*mapped);
  index.bytes_ = index.mapping_.bytes();
  return parse_into(std::move(index));
}

std::expected<PackIndex, BoxedError> PackIndex::parse(std::span<const std::uint8_t> bytes) {
  PackIndex index;
  index.bytes_ = bytes;
  return parse_into(std::move(index));
}

std::expected<PackIndex, BoxedError> PackIndex::parse_into(PackIndex index) {
  const std::uint8_t* base = index.bytes_.data();
  const std::uint64_t size = index.bytes_.size();
  const bool v2 = size >= 8 && std::memcmp(base, kMagic, 4) == 0;
  if (v2) {
    if (be32(base + 4) != 2) return invalid(fmt::format("unsupported version {}", be32(base + 4)));
    index.version_ = 2;
    index.fanout_ = base + 8;
  } else {
    index.version_ = 1;
    index.fanout_ = base;
  }
  const std::uint64_t header = v2 ? 8 : 0;
  if (size < header + kFanoutBytes + kTrailerBytes) return invalid("file too short");
  std::uint32_t previous = 0;
  for (int i = 0; i < 256; ++i) {
    const std::uint32_t n = be32(index.fanout_ + 4 * i);
    if (n < previous) return invalid(fmt::format("fan-out decreases at entry {}", i));
    previous = n;
  }
  const std::uint64_t count = previous;
  index.count_ = previous;
  const std::uint64_t tables = header + kFanoutBytes;
  if (!v2) {
    if (size != tables + count * 24 + kTrailerBytes) return invalid("length does not match the entry count");
    index.ids_ = base + tables;
    return index;
  }
  const std::uint64_t min_size = tables + count * (Oid::kSize + 8) + kTrailerBytes;
  if (size < min_size || (size - min_size) % 8 != 0 || (size - min_size) / 8 > count) {
    return invalid("length does not match the entry count and 64-bit offset table");
  }
  index.ids_ = base + tables;
  index.crcs_ = index.ids_ + count * Oid::kSize;
  index.offsets_ = index.crcs_ + count * 4;
  index.large_offsets_ = index.offsets_ + count * 4;
  index.large_count_ = (size - min_size) / 8;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t raw = be32(index.offsets_ + 4 * i);
    if ((raw & 0x80000000u) != 0 && (raw & 0x7fffffffu) >= index.large_count_) {
      return invalid(fmt::format("64-bit offset position {} outside its table", raw & 0x7fffffffu));
    }
  }
  return index;
}

const std::uint8_t* PackIndex::id_bytes(std::uint32_t position) const {
  return version_ == 2 ? ids_ + std::size_t{position} * Oid::kSize : ids_ + std::size_t{position} * 24 + 4;
}

Oid PackIndex::id(std::uint32_t position) const {
  Oid out;
  std::memcpy(out.bytes.data(), id_bytes(position), Oid::kSize);
  return out;
}

std::uint64_t PackIndex::offset(std::uint32_t position) const {
  if (version_ == 1) return be32(ids_ + std::size_t{position} * 24);
  const std::uint32_t raw = be32(offsets_ + std::size_t{position} * 4);
  if ((raw & 0x80000000u) == 0) return raw;
  return be64(large_offsets_ + std::size_t{raw & 0x7fffffffu} * 8);
}

std::uint32_t PackIndex::crc32(std::uint32_t position) const {
  return version_ == 2 ? be32(crcs_ + std::size_t{position} * 4) : 0;
}

std::optional<std::uint32_t> PackIndex::find(const Oid& id) const {
  const std::uint8_t first = id.bytes[0];
  std::uint32_t lo = first == 0 ? 0 : be32(fanout_ + 4 * (first - 1));
  std::uint32_t hi = be32(fanout_ + 4 * first);
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const int c = std::memcmp(id_bytes(mid), id.bytes.data(), Oid::kSize);
    if (c == 0) return mid;
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return std::nullopt;
}

std::span<const std::uint8_t, Oid::kSize> PackIndex::pack_checksum() const {
  return std::span<const std::uint8_t, Oid::kSize>(bytes_.data() + bytes_.size() - kTrailerBytes, Oid::kSize);
}

}  // namespace snapvault::pack
