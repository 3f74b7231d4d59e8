#include "snapvault/objects/ingest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>


namespace snapvault::pack::ingest {
namespace {

constexpr std::size_t kPieceSize = 65536;

IngestOutcome skipped(SkipReason reason) { return IngestOutcome{IngestOutcome::Skipped{reason}}; }

// Why a path could not be opened beneath the root. A link on the way means
// the path is not in the worktree, as if it had vanished.
SkipReason open_failure(int error) {
  if (error == ENOENT || error == ELOOP) return SkipReason::Vanished;
  if (error == EACCES || error == EPERM) return SkipReason::PermissionDenied;
  return SkipReason::Unreadable;
}

// Reads into `buffer`, retrying interruptions.
ssize_t read_some(int fd, std::uint8_t* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::expected<std::vector<std::uint8_t>, int> read_link_at(int dir, const std::string& name) {
  std::vector<std::uint8_t> target(256);
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), reinterpret_cast<char*>(target.data()), target.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Whether the file was changed while read: another size or time than when
// it was opened.
bool changed_since(int fd, const struct stat& opened) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return true;
  return now.st_size != opened.st_size || now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec || now.st_ctim.tv_sec != opened.st_ctim.tv_sec ||
         now.st_ctim.tv_nsec != opened.st_ctim.tv_nsec;
}

// Streams the file `fd` (as fstat saw it when opened) into the writer as one
// blob entry. None when the file changed while it was read: the entry is
// cut out of the pack again and the writer goes on.
Result<std::optional<Oid>> stream_blob(PackWriter& writer, int fd, const struct stat& opened) {
  if (writer.poisoned()) return std::unexpected(writer.poisoned_error());
  if (auto made = writer.ensure_temp_pack(); !made) return std::unexpected(made.error());
  auto fail = [&](IoError e) -> Result<std::optional<Oid>> {
    writer.poison();
    return std::unexpected(SnapshotError(std::move(e)));
  };
  auto changed = [&]() -> Result<std::optional<Oid>> {
    if (auto cut = writer.discard_open_entry(); !cut) return std::unexpected(cut.error());
    return std::nullopt;
  };

  const std::uint64_t declared = static_cast<std::uint64_t>(opened.st_size);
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
    if (n == 0) return changed();  // it shrank
    const std::span piece(buffer.get(), static_cast<std::size_t>(n));
    sha.update(piece);
    if (auto fed = deflate.feed(piece, out, crc); !fed) return fail(fed.error());
    done += static_cast<std::uint64_t>(n);
    if (writer.piece_hook()) writer.piece_hook()();
  }
  std::uint8_t extra;
  const ssize_t more = read_some(fd, &extra, 1);
  if (more < 0) return fail(IoError::last_os());
  if (more > 0 || changed_since(fd, opened)) return changed();  // it grew, or was written to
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

// Stores the link at `path` as a blob of its target, the link read in its
// own directory so that no link on the way is followed: a path below a link
// does not exist for the snapshot. `stat` is the scan's, else the link's own.
Result<IngestOutcome> write_link_blob(PackWriter& writer, const io::WorktreeRoot& root, const std::string& path,
                                      const std::optional<IndexStat>& stat) {
  auto parent = root.open_parent(path);
  if (!parent) return skipped(open_failure(parent.error()));
  const std::string name(parent->name);
  struct stat st {};
  if (::fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
    return skipped(SkipReason::UnreadableSymlink);
  auto target = read_link_at(parent->fd, name);
  if (!target) return skipped(SkipReason::UnreadableSymlink);
  auto id = writer.write_object(ObjectKind::Blob, *target);
  if (!id) return std::unexpected(id.error());
  return IngestOutcome{IngestOutcome::Written{*id, 0120000, stat ? *stat : index_stat_of(st)}};
}

}  // namespace

std::string_view skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::Vanished: return "vanished";
    case SkipReason::Directory: return "a directory";
    case SkipReason::TooLarge: return "too large";
    case SkipReason::PermissionDenied: return "permission denied";
    case SkipReason::UnreadableSymlink: return "unreadable symbolic link";
    case SkipReason::Unreadable: return "unreadable";
    case SkipReason::Changed: return "changed while read";
  }
  return "unreadable";
}

Result<IngestOutcome> write_path_blob(PackWriter& writer, const io::WorktreeRoot& root, const IngestItem& item,
                                      std::uint64_t max_file_size) {
  if (item.scan) {
    if (S_ISLNK(item.scan->mode)) return write_link_blob(writer, root, item.path, item.scan->stat);
    if (item.scan->size > max_file_size) return skipped(SkipReason::TooLarge);
  }

  // Non-blocking, so that opening a FIFO cannot hang the worker; special
  // files are refused after fstat and never read.
  auto file = root.open(item.path, O_RDONLY | O_NONBLOCK);
  if (!file) {
    const int error = file.error();
    // A link, at the end of the path (stored as a link) or on the way.
    if (error == ELOOP) return write_link_blob(writer, root, item.path, std::nullopt);
    return skipped(open_failure(error));
  }

  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return skipped(SkipReason::Unreadable);
  if (S_ISDIR(st.st_mode)) return skipped(SkipReason::Directory);
  if (!S_ISREG(st.st_mode)) return skipped(SkipReason::Unreadable);
  if (static_cast<std::uint64_t>(st.st_size) > max_file_size) return skipped(SkipReason::TooLarge);

  const std::uint32_t mode = index_mode_of(item.scan ? item.scan->mode : st.st_mode);
  const IndexStat stat = item.scan ? item.scan->stat : index_stat_of(st);

  auto id = stream_blob(writer, file->fd(), st);
  if (!id) return std::unexpected(id.error());
  if (!*id) return skipped(SkipReason::Changed);
  return IngestOutcome{IngestOutcome::Written{**id, mode, stat}};
}

}  // namespace snapvault::pack::ingest
