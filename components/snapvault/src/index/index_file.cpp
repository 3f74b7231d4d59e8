#include "snapvault/index/index_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/sha1.hpp"
#include "snapvault/io/buffered_file.hpp"
#include "snapvault/io/mapped_file.hpp"

namespace snapvault::index {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWriteBuffer = 64 * 1024;

// --- split index ------------------------------------------------------------

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// An EWAH-compressed bitmap as git stores it: bit count, word count, the
// words (run-length words followed by their literal words), the position of
// the last run-length word. Gives the set positions in increasing order;
// a set position at or past `limit` (the shared index's entry count) makes
// the bitmap invalid, before a hostile run could fill memory.
std::optional<std::vector<std::uint32_t>> decode_ewah(std::string_view data, std::size_t limit, std::size_t& consumed) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  if (data.size() < 8) return std::nullopt;
  const std::uint32_t bit_count = be32(p);
  const std::uint32_t word_count = be32(p + 4);
  const std::size_t size = 8 + std::size_t{word_count} * 8 + 4;
  if (data.size() < size) return std::nullopt;
  std::vector<std::uint32_t> bits;
  std::uint64_t position = 0;
  std::size_t w = 0;
  while (w < word_count) {
    const std::uint64_t rlw = be64(p + 8 + w * 8);
    ++w;
    const bool running_bit = (rlw & 1) != 0;
    const std::uint64_t running = (rlw >> 1) & 0xFFFFFFFFu;
    const std::uint64_t literals = rlw >> 33;
    if (running_bit) {
      const std::uint64_t end = std::min<std::uint64_t>(position + running * 64, bit_count);
      if (end > limit) return std::nullopt;
      for (std::uint64_t at = position; at < end; ++at) bits.push_back(static_cast<std::uint32_t>(at));
    }
    position += running * 64;
    if (literals > word_count - w) return std::nullopt;
    for (std::uint64_t l = 0; l < literals; ++l, ++w) {
      const std::uint64_t word = be64(p + 8 + w * 8);
      for (unsigned b = 0; b < 64; ++b) {
        if (!((word >> b) & 1)) continue;
        if (position + b >= limit) return std::nullopt;
        bits.push_back(static_cast<std::uint32_t>(position + b));
      }
      position += 64;
    }
  }
  consumed = size;
  return bits;
}

// Resolves a split index against its shared index, as git merges the two:
// entries marked in the delete bitmap go, those in the replace bitmap take
// the split index's leading entries (which carry no path), and the split
// index's remaining entries are added.
std::optional<GitIndex> resolve_split(GitIndex split, const IndexExtension& link, const fs::path& dir) {
  if (link.data.size() < Oid::kSize) return std::nullopt;
  Oid base_id;
  std::memcpy(base_id.bytes.data(), link.data.data(), Oid::kSize);
  // An all-zero id: the index is not split after all.
  if (base_id == Oid{}) return split;
  auto mapped = io::MappedFile::open(dir / ("sharedindex." + base_id.hex()));
  if (!mapped) return std::nullopt;
  auto base = decode_git_index(mapped->bytes());
  if (!base || base->checksum != base_id) return std::nullopt;

  std::vector<std::uint32_t> deleted, replaced;
  if (link.data.size() > Oid::kSize) {
    std::string_view rest = std::string_view(link.data).substr(Oid::kSize);
    std::size_t used = 0;
    auto d = decode_ewah(rest, base->entries.size(), used);
    if (!d) return std::nullopt;
    rest.remove_prefix(used);
    auto r = decode_ewah(rest, base->entries.size(), used);
    if (!r) return std::nullopt;
    deleted = std::move(*d);
    replaced = std::move(*r);
  }

  std::vector<bool> gone(base->entries.size(), false);
  for (std::uint32_t at : deleted) {
    if (at >= gone.size()) return std::nullopt;
    gone[at] = true;
  }
  GitIndex merged;
  merged.version = split.version;
  merged.checksum = split.checksum;
  for (auto& ext : split.extensions)
    if (std::string_view(ext.signature.data(), 4) != "link") merged.extensions.push_back(std::move(ext));

  std::vector<std::optional<std::size_t>> replacement(base->entries.size());
  if (replaced.size() > split.entries.size()) return std::nullopt;
  for (std::size_t i = 0; i < replaced.size(); ++i) {
    if (replaced[i] >= replacement.size()) return std::nullopt;
    replacement[replaced[i]] = i;
  }
  auto push = [&](IndexEntry entry, std::string_view path) {
    entry.path_start = static_cast<std::uint32_t>(merged.paths.size());
    merged.paths.append(path);
    entry.path_end = static_cast<std::uint32_t>(merged.paths.size());
    merged.entries.push_back(entry);
  };
  for (std::size_t i = 0; i < base->entries.size(); ++i) {
    if (gone[i]) continue;
    const std::string_view path = base->path_of(base->entries[i]);
    if (replacement[i]) push(split.entries[*replacement[i]], path);
    else push(base->entries[i], path);
  }
  for (std::size_t i = replaced.size(); i < split.entries.size(); ++i)
    push(split.entries[i], split.path_of(split.entries[i]));
  const std::string_view paths = merged.paths;
  std::stable_sort(merged.entries.begin(), merged.entries.end(), [&](const IndexEntry& a, const IndexEntry& b) {
    return compare_index_order(paths.substr(a.path_start, a.path_end - a.path_start), a.stage(),
                               paths.substr(b.path_start, b.path_end - b.path_start), b.stage()) < 0;
  });
  return merged;
}

// --- writing ----------------------------------------------------------------

bool has_extended_flags(const IndexEntry& e) {
  return (e.flags & (kEntryExtended | kEntrySkipWorktree | kEntryIntentToAdd)) != 0;
}

// Streams bytes through one buffer into the lock file while hashing them.
// The buffer is hashed as a whole: entries are put a few bytes at a time.
class HashingWriter {
 public:
  explicit HashingWriter(int fd) : fd_(fd) { buffer_.reserve(kWriteBuffer); }

  std::expected<void, IoError> put(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
      const std::size_t n = std::min(size, kWriteBuffer - buffer_.size());
      buffer_.insert(buffer_.end(), p, p + n);
      p += n;
      size -= n;
      if (buffer_.size() == kWriteBuffer)
        if (auto r = flush(); !r) return r;
    }
    return {};
  }
  std::expected<void, IoError> put32(std::uint32_t v) {
    const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    return put(b, 4);
  }
  std::expected<void, IoError> put16(std::uint16_t v) {
    const std::uint8_t b[2] = {std::uint8_t(v >> 8), std::uint8_t(v)};
    return put(b, 2);
  }
  std::expected<void, IoError> flush() {
    hash_pending();
    auto r = io::write_all(fd_, buffer_);
    buffer_.clear();
    hashed_ = 0;
    return r;
  }
  // The hash of all bytes put so far; bytes put after it (the trailer) are
  // written unhashed.
  base::Sha1Digest digest() {
    hash_pending();
    finished_ = true;
    return sha_.finish().digest;
  }

 private:
  void hash_pending() {
    if (!finished_) sha_.update(std::span(buffer_).subspan(hashed_));
    hashed_ = buffer_.size();
  }

  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t hashed_ = 0;  // the buffer's leading bytes already hashed
  bool finished_ = false;
  base::Sha1 sha_;
};

std::expected<WrittenIndex, IoError> write_body(const GitIndex& index, int fd) {
  HashingWriter out(fd);
  std::uint32_t count = 0;
  bool extended = false;
  for (const auto& e : index.entries) {
    if (e.removed()) continue;
    ++count;
    extended = extended || has_extended_flags(e);
  }
  const std::uint32_t version = extended ? 3 : 2;
#define TRY(expr) \
  if (auto r_ = (expr); !r_) return std::unexpected(r_.error())
  TRY(out.put("DIRC", 4));
  TRY(out.put32(version));
  TRY(out.put32(count));
  static constexpr std::uint8_t kZeros[8] = {};
  std::uint64_t offset = 12;
  for (const auto& e : index.entries) {
    if (e.removed()) continue;
    const std::string_view path = index.path_of(e);
    const IndexStat& s = e.stat;
    for (std::uint32_t v : {s.ctime_sec, s.ctime_nsec, s.mtime_sec, s.mtime_nsec, s.dev, s.ino, e.mode,
                            s.uid, s.gid, s.size})
      TRY(out.put32(v));
    TRY(out.put(e.id.bytes.data(), Oid::kSize));
    const bool ext = has_extended_flags(e);
    const std::uint16_t flags = static_cast<std::uint16_t>((e.flags & 0x8000) | (ext ? 0x4000 : 0) |
                                                           (e.flags & kEntryStageMask) |
                                                           std::min<std::size_t>(path.size(), 0xFFF));
    TRY(out.put16(flags));
    std::size_t length = 62;
    if (ext) {
      TRY(out.put16(static_cast<std::uint16_t>(((e.flags & kEntrySkipWorktree) ? 0x4000 : 0) |
                                               ((e.flags & kEntryIntentToAdd) ? 0x2000 : 0))));
      length += 2;
    }
    TRY(out.put(path.data(), path.size()));
    length += path.size();
    const std::size_t pad = 8 - length % 8;
    TRY(out.put(kZeros, pad));
    offset += length + pad;
  }
  // Extensions: the cache tree as read, then the sparse mark.
  base::Sha1 eoie;
  bool any_extension = false;
  for (std::string_view signature : {"TREE", "sdir"}) {
    const IndexExtension* ext = index.extension(signature);
    if (ext == nullptr) continue;
    const std::string_view data = signature == "sdir" ? std::string_view() : std::string_view(ext->data);
    const std::uint8_t size[4] = {std::uint8_t(data.size() >> 24), std::uint8_t(data.size() >> 16),
                                  std::uint8_t(data.size() >> 8), std::uint8_t(data.size())};
    eoie.update(signature);
    eoie.update(std::span<const std::uint8_t>(size, 4));
    TRY(out.put(signature.data(), 4));
    TRY(out.put(size, 4));
    TRY(out.put(data.data(), data.size()));
    any_extension = true;
  }
  if (any_extension && count > 0) {
    TRY(out.put("EOIE", 4));
    TRY(out.put32(24));
    TRY(out.put32(static_cast<std::uint32_t>(offset)));
    const auto digest = eoie.finish().digest;
    TRY(out.put(digest.data(), digest.size()));
  }
  WrittenIndex written;
  written.version = version;
  const auto digest = out.digest();
  std::memcpy(written.checksum.bytes.data(), digest.data(), digest.size());
  TRY(out.put(digest.data(), digest.size()));
  TRY(out.flush());
#undef TRY
  return written;
}

}  // namespace

std::optional<LoadedIndex> load_index_file(const fs::path& path) {
  auto mapped = io::MappedFile::open(path);
  if (!mapped || mapped->bytes().size() < 20) return std::nullopt;
  auto decoded = decode_git_index(mapped->bytes());
  if (!decoded) return std::nullopt;
  if (const IndexExtension* link = decoded->extension("link")) {
    const IndexExtension copy = *link;
    auto resolved = resolve_split(std::move(*decoded), copy, path.parent_path());
    if (!resolved) return std::nullopt;
    *decoded = std::move(*resolved);
  }
  LoadedIndex loaded{std::move(*decoded), std::nullopt};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_mtime >= 0 && st.st_mtime <= 0xFFFFFFFFll) {
    loaded.mtime = static_cast<std::uint32_t>(st.st_mtime);
  } else {
    LOG_WARN("snapvault::index::primary",
             fmt::format("Could not read index mtime for {}; reuse disabled for this source", path.string()));
  }
  return loaded;
}

std::optional<IndexSource> load_named_index_file(std::string_view name, const fs::path& path) {
  auto loaded = load_index_file(path);
  if (!loaded) return std::nullopt;
  return IndexSource{std::string(name), std::move(loaded->index), loaded->mtime};
}

std::expected<WrittenIndex, IndexError> write_index_file(const GitIndex& index, const fs::path& path) {
  const fs::path lock = fs::path(path.string() + ".lock");
  auto failed = [&](const IoError& cause) {
    return std::unexpected(IndexError{IndexError::Kind::Write, path, BoxedError::from_io(cause)});
  };
  io::FileHandle file(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file) return failed(IoError::last_os());
  auto written = write_body(index, file.fd());
  if (written) {
    if (auto closed = file.close(); !closed) written = std::unexpected(closed.error());
  }
  if (written && ::rename(lock.c_str(), path.c_str()) != 0) written = std::unexpected(IoError::last_os());
  if (!written) {
    ::unlink(lock.c_str());
    return failed(written.error());
  }
  return *written;
}

}  // namespace snapvault::index

namespace snapvault {

Result<bool> finalize_index(SecondaryIndex& index, bool write_index) {
  auto& state = index.state();
  std::erase_if(state.entries, [](const index::IndexEntry& e) { return e.removed(); });
  if (!write_index) return false;
  auto written = index::write_index_file(state, index.path());
  if (!written) return std::unexpected(SnapshotError(written.error()));
  state.version = written->version;
  state.checksum = written->checksum;
  struct stat st {};
  if (::stat(index.path().c_str(), &st) != 0)
    return std::unexpected(SnapshotError(IndexError{IndexError::Kind::PostWriteStat, index.path(), {}}));
  index.mark_written(static_cast<std::uint32_t>(st.st_mtime));
  return true;
}

}  // namespace snapvault
