#include "codebase_snapshot_history/source_pack.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "base/log.hpp"

namespace codebase_snapshot_history {
namespace {

constexpr std::string_view kSourceTarget = "codebase_snapshot_history::pack::source";
constexpr std::uint64_t kTrailerSize = 20;

// The index and data of one pack, or the stage that failed.
std::expected<SourcePack, std::string_view> open_source_pack(const std::filesystem::path& idx_path) {
  auto index = snapvault::pack::PackIndex::open(idx_path);
  if (!index) return std::unexpected("open .idx");
  std::filesystem::path pack_path = idx_path;
  pack_path.replace_extension("pack");
  auto data = snapvault::io::open_for_reading(pack_path);
  if (!data) return std::unexpected("open .pack");
  struct stat st{};
  if (::fstat(data->fd(), &st) != 0) return std::unexpected("open .pack");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Every entry must start after the 12-byte header and end before the trailer.
  if (size < 12 + kTrailerSize) return std::unexpected("open .pack");
  std::vector<std::uint64_t> offsets(index->count());
  for (std::uint32_t i = 0; i < index->count(); ++i) {
    offsets[i] = index->offset(i);
    if (offsets[i] < 12 || offsets[i] >= size - kTrailerSize) return std::unexpected("open .pack");
  }
  std::ranges::sort(offsets);
  return SourcePack{std::move(pack_path), std::move(*index), std::move(*data), size, std::move(offsets)};
}

}  // namespace

std::optional<std::uint64_t> SourcePack::entry_end(std::uint64_t start) const {
  const auto at = std::ranges::lower_bound(entry_offsets, start);
  if (at == entry_offsets.end() || *at != start) return std::nullopt;
  const std::uint64_t data_end = size - kTrailerSize;
  const std::uint64_t end = std::next(at) != entry_offsets.end() ? *std::next(at) : data_end;
  if (end < start || end > data_end) return std::nullopt;
  return end;
}

std::expected<void, snapvault::IoError> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + filled, out.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(snapvault::IoError::last_os());
    if (n == 0)
      return std::unexpected(snapvault::IoError::custom(snapvault::IoErrorKind::UnexpectedEof, "file ended early"));
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, snapvault::IoError> SourcePack::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  return read_exact_at(data.fd(), offset, out);
}

std::optional<snapvault::pack::PackEntryHeader> SourcePack::header_at(std::uint64_t start, std::uint64_t end) const {
  std::array<std::uint8_t, kLongestEntryHeader> bytes{};
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(end - start, bytes.size()));
  if (!read(start, std::span(bytes.data(), length))) return std::nullopt;
  auto header = snapvault::pack::parse_entry_header(std::span<const std::uint8_t>(bytes.data(), length), start);
  if (!header) return std::nullopt;
  return *header;
}

std::optional<SourceEntry> locate_entry(const std::vector<SourcePack>& sources, const snapvault::Oid& id) {
  for (const SourcePack& source : sources) {
    const auto position = source.index.find(id);
    if (!position) continue;
    const std::uint64_t start = source.index.offset(*position);
    const auto end = source.entry_end(start);
    if (!end) continue;
    auto header = source.header_at(start, *end);
    if (!header) return std::nullopt;
    return SourceEntry{&source, *position, start, *end, *header};
  }
  return std::nullopt;
}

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

}  // namespace codebase_snapshot_history
