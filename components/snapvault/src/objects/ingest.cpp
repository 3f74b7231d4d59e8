#include "snapvault/objects/ingest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace snapvault::pack::ingest {
namespace {

constexpr std::size_t kPieceSize = 65536;

IngestOutcome skipped(SkipReason reason) { return IngestOutcome{IngestOutcome::Skipped{reason}}; }

// Reads into `buffer`, retrying interruptions.
ssize_t read_some(int fd, std::uint8_t* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::expected<std::vector<std::uint8_t>, int> read_link(const std::filesystem::path& path) {
  std::vector<std::uint8_t> target(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), reinterpret_cast<char*>(target.data()), target.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Streams `declared` bytes of `fd` into the writer as one blob entry.
Result<Oid> stream_blob(PackWriter& writer, int fd, std::uint64_t declared) {
  if (writer.poisoned()) return std::unexpected(writer.poisoned_error());
  if (auto opened = writer.ensure_temp_pack(); !opened) return std::unexpected(opened.error());
  auto fail = [&](IoError e) -> Result<Oid> {
    writer.poison();
    return std::unexpected(SnapshotError(std::move(e)));
  };

  io::BufferedFile& out = writer.temp_output();
  std::uint32_t crc = 0;
  auto header_len = encode_entry_header(ObjectKind::Blob, declared, out, crc);
  if (!header_len) return fail(header_len.error());

  base::Sha1 sha;
  sha.update(object_header(ObjectKind::Blob, declared));
  EntryDeflater& deflate = writer.deflater();
  deflate.reset();
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kPieceSize);
  std::uint64_t done = 0;
  while (done < declared) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, declared - done));
    const ssize_t n = read_some(fd, buffer.get(), want);
    if (n < 0) return fail(IoError::last_os());
    if (n == 0) {
      return fail(IoError::custom(IoErrorKind::InvalidData,
                                  fmt::format("body size mismatch: declared {}, got {}", declared, done)));
    }
    const std::span piece(buffer.get(), static_cast<std::size_t>(n));
    sha.update(piece);
    if (auto fed = deflate.feed(piece, out, crc); !fed) return fail(fed.error());
    done += static_cast<std::uint64_t>(n);
  }
  std::uint8_t extra;
  const ssize_t more = read_some(fd, &extra, 1);
  if (more < 0) return fail(IoError::last_os());
  if (more > 0) {
    return fail(IoError::custom(IoErrorKind::InvalidData,
                                fmt::format("body size overrun: declared {}, source has more data", declared)));
  }
  if (auto finished = deflate.finish(out, crc); !finished) return fail(finished.error());

  base::Sha1Result digest = sha.finish();
  if (writer.digest_filter()) writer.digest_filter()(digest);
  if (digest.collision)
    return fail(IoError::custom(IoErrorKind::InvalidData, std::string(base::kSha1CollisionText)));
  Oid id;
  id.bytes = digest.digest;
  if (auto recorded = writer.record_entry(id, crc, *header_len + deflate.compressed_bytes()); !recorded)
    return std::unexpected(recorded.error());
  return id;
}

}  // namespace

Result<IngestOutcome> write_symlink_blob(const std::filesystem::path& path, const IndexStat& stat,
                                         PackWriter& writer) {
  auto target = read_link(path);
  if (!target) return skipped(SkipReason::UnreadableSymlink);
  auto id = writer.write_object(ObjectKind::Blob, *target);
  if (!id) return std::unexpected(id.error());
  return IngestOutcome{IngestOutcome::Written{*id, 0120000, stat}};
}

Result<IngestOutcome> write_path_blob(PackWriter& writer, const IngestItem& item, std::uint64_t max_file_size) {
  if (item.scan) {
    if (S_ISLNK(item.scan->mode)) return write_symlink_blob(item.path, item.scan->stat, writer);
    if (item.scan->size > max_file_size) return skipped(SkipReason::TooLarge);
  }

  // Non-blocking, so that opening a FIFO cannot hang the worker; special
  // files are refused after fstat and never read.
  io::FileHandle file(::open(item.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    const int error = errno;
    if (error == ELOOP) {
      struct stat st {};
      if (::lstat(item.path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return skipped(SkipReason::UnreadableSymlink);
      return write_symlink_blob(item.path, index_stat_of(st), writer);
    }
    if (error == ENOENT) return skipped(SkipReason::Vanished);
    if (error == EACCES || error == EPERM) return skipped(SkipReason::PermissionDenied);
    return skipped(SkipReason::Unreadable);
  }

  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return skipped(SkipReason::Unreadable);
  if (S_ISDIR(st.st_mode)) return skipped(SkipReason::Directory);
  if (!S_ISREG(st.st_mode)) return skipped(SkipReason::Unreadable);
  const std::uint64_t declared = static_cast<std::uint64_t>(st.st_size);
  if (declared > max_file_size) return skipped(SkipReason::TooLarge);

  const std::uint32_t mode = index_mode_of(item.scan ? item.scan->mode : st.st_mode);
  const IndexStat stat = item.scan ? item.scan->stat : index_stat_of(st);

  auto id = stream_blob(writer, file.fd(), declared);
  if (!id) return std::unexpected(id.error());
  return IngestOutcome{IngestOutcome::Written{*id, mode, stat}};
}

}  // namespace snapvault::pack::ingest
