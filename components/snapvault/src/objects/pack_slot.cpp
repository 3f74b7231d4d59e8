#include "snapvault/objects/pack_slot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

namespace snapvault {
namespace {

PackReadError io_failure(IoError e) {
  PackReadError out{PackReadError::Kind::Io};
  out.source = BoxedError::from_io(e);
  return out;
}

PackReadError integrity(std::string message) {
  PackReadError out{PackReadError::Kind::Integrity};
  out.integrity = std::move(message);
  return out;
}

}  // namespace

std::expected<PackSlot, PackReadError> PackSlot::create(const std::filesystem::path& index_path,
                                                        std::filesystem::path pack_path) {
  auto index = pack::PackIndex::open(index_path);
  if (!index) {
    PackReadError e{PackReadError::Kind::IndexOpen};
    e.source = std::move(index.error());
    return std::unexpected(std::move(e));
  }
  return PackSlot(std::move(*index), std::move(pack_path));
}

std::expected<SharedFile, PackReadError> PackSlot::open_data() {
  if (data_file_) return data_file_;
  auto file = io::open_for_reading(pack_path_);
  if (!file) {
    PackReadError e{PackReadError::Kind::PackOpen};
    e.path = pack_path_;
    e.source = BoxedError::from_io(std::move(file.error()));
    return std::unexpected(std::move(e));
  }
  data_file_ = std::make_shared<const io::FileHandle>(std::move(*file));
  return data_file_;
}

void PackSlot::release_data() {
  data_file_.reset();
  trailer_verified_ = false;
}

std::expected<RawEntryRange, PackReadError> PackSlot::raw_entry_range(const SharedFile& file,
                                                                      std::uint32_t position) {
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(io_failure(IoError::last_os()));
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t data_end = length >= Oid::kSize ? length - Oid::kSize : 0;

  if (!trailer_verified_ || verified_data_end_ != data_end) {
    trailer_verified_ = false;
    std::uint8_t trailer[Oid::kSize];
    auto n = pack::pread::read_at(file->fd(), trailer, data_end);
    if (!n) return std::unexpected(io_failure(n.error()));
    const auto expected = index_.pack_checksum();
    if (*n != Oid::kSize || std::memcmp(trailer, expected.data(), Oid::kSize) != 0) {
      return std::unexpected(integrity(fmt::format("{}: does not end with the pack checksum recorded in its index",
                                                   pack_path_.string())));
    }
    trailer_verified_ = true;
    verified_data_end_ = data_end;
  }

  const std::uint64_t start = index_.offset(position);
  if (!entry_ends_ || entry_ends_data_end_ != data_end) {
    const std::uint32_t count = index_.count();
    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return index_.offset(a) < index_.offset(b); });
    std::vector<std::uint64_t> ends(count);
    for (std::uint32_t k = 0; k < count; ++k) {
      ends[order[k]] = k + 1 < count ? index_.offset(order[k + 1]) : data_end;
    }
    entry_ends_ = std::move(ends);
    entry_ends_data_end_ = data_end;
  }
  const std::uint64_t end = (*entry_ends_)[position];
  if (start >= end || end > data_end) {
    return std::unexpected(integrity(fmt::format("invalid raw entry range {}..{} for pack data ending at {} in {}",
                                                 start, end, data_end, pack_path_.string())));
  }
  RawEntryRange out;
  out.source = RawEntrySource{file, start, end - start};
  out.has_crc = index_.has_crc();
  out.crc32 = index_.crc32(position);
  return out;
}

namespace pack::pread {

std::expected<std::size_t, IoError> read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  for (;;) {
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_os());
  }
}

std::expected<PackEntryHeader, EntryHeaderError> read_entry_header_at(const SharedFile& file, std::uint64_t offset,
                                                                      std::span<std::uint8_t> scratch) {
  auto n = read_at(file->fd(), scratch, offset);
  if (!n) return std::unexpected(EntryHeaderError{EntryHeaderError::Kind::Io, offset, BoxedError::from_io(n.error())});
  if (*n == 0) return std::unexpected(EntryHeaderError{EntryHeaderError::Kind::EmptyRead, offset, {}});
  auto header = parse_entry_header(scratch.first(*n), offset);
  if (!header) return std::unexpected(EntryHeaderError{EntryHeaderError::Kind::Parse, offset, std::move(header.error())});
  return *header;
}

std::expected<PackEntryHeader, EntryHeaderError> read_entry_header(const PackSlot& slot, const SharedFile& file,
                                                                   std::uint32_t position,
                                                                   std::span<std::uint8_t> scratch) {
  return read_entry_header_at(file, slot.index().offset(position), scratch);
}

}  // namespace pack::pread
}  // namespace snapvault
