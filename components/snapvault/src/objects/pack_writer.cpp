#include "snapvault/objects/pack_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "base/error.hpp"
#include "base/exit_gate.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "snapvault/objects/pack_index_writer.hpp"

namespace snapvault {
namespace {

constexpr const char* kLogTarget = "snapvault::objects::pack::writer";
constexpr std::size_t kPieceSize = 65536;
constexpr std::size_t kOutputBuffer = 131072;

SnapshotError io_error(IoError e) { return SnapshotError(std::move(e)); }

SnapshotError collision_error() {
  return IoError::custom(IoErrorKind::InvalidData, std::string(base::kSha1CollisionText));
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::expected<void, IoError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last_os());
  return {};
}

constexpr std::uint64_t kHasherStep = 1u << 20;

std::expected<std::size_t, IoError> put_entry_header(ObjectKind kind, std::uint64_t size, io::BufferedFile& out,
                                                     std::uint32_t& crc) {
  return pack::encode_entry_header(kind, size, out, crc);
}

std::expected<std::size_t, IoError> put_entry_header(ObjectKind kind, std::uint64_t size, std::vector<std::uint8_t>& out,
                                                     std::uint32_t& crc) {
  std::uint8_t bytes[10];
  const std::size_t n = pack::entry_header_bytes(kind, size, bytes);
  out.insert(out.end(), bytes, bytes + n);
  crc = static_cast<std::uint32_t>(::crc32(crc, bytes, static_cast<uInt>(n)));
  return n;
}

struct DeflatedObject {
  std::uint64_t entry_length = 0;
  base::Sha1Result digest;
};

// One whole-object entry into `out`: its header, then the content deflated in
// pieces of 64 KiB, hashed as an object on the way.
template <typename Out>
std::expected<DeflatedObject, IoError> deflate_object(ObjectKind kind, std::span<const std::uint8_t> content,
                                                      pack::EntryDeflater& deflate, Out& out, std::uint32_t& crc) {
  auto header_len = put_entry_header(kind, content.size(), out, crc);
  if (!header_len) return std::unexpected(header_len.error());
  base::Sha1 sha;
  sha.update(pack::object_header(kind, content.size()));
  deflate.reset();
  for (std::size_t at = 0; at < content.size(); at += kPieceSize) {
    const auto piece = content.subspan(at, std::min(kPieceSize, content.size() - at));
    sha.update(piece);
    if (auto fed = deflate.feed(piece, out, crc); !fed) return std::unexpected(fed.error());
  }
  if (auto done = deflate.finish(out, crc); !done) return std::unexpected(done.error());
  return DeflatedObject{*header_len + deflate.compressed_bytes(), sha.finish()};
}

}  // namespace

// Follows a temporary pack while it is written: hashes, on a thread of its
// own, the bytes the writer has published as being in the file.
class TrailerHasher {
 public:
  // None when no thread could be started.
  static std::unique_ptr<TrailerHasher> start(int fd, bool content_digest) {
    auto hasher = std::unique_ptr<TrailerHasher>(new TrailerHasher(fd));
    if (content_digest) {
      base::ExitGate::Pass pass;
      hasher->sha256_.reset(EVP_MD_CTX_new());
      if (!hasher->sha256_ || EVP_DigestInit_ex(hasher->sha256_.get(), EVP_sha256(), nullptr) != 1)
        hasher->sha256_.reset();
    }
    auto thread = base::spawn_thread("pack-checksum", [h = hasher.get()] { h->run(); });
    if (!thread) return nullptr;
    hasher->thread_ = std::move(*thread);
    return hasher;
  }

  ~TrailerHasher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // Bytes [0, end) are in the file.
  void publish(std::uint64_t end) {
    {
      std::lock_guard lock(mutex_);
      published_ = end;
    }
    wake_.notify_one();
  }

  // The digest of bytes [0, end), or none when the file could not be read.
  std::optional<base::Sha1Result> finish(std::uint64_t end) {
    {
      std::lock_guard lock(mutex_);
      published_ = end;
      closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
    if (!complete_ || hashed_ != end) return std::nullopt;
    return sha_.finish();
  }

  // After `finish`: the SHA-256 of the file once `trailer` follows the bytes
  // hashed, if it was asked for.
  std::optional<PackContentDigest> content_digest(std::span<const std::uint8_t> trailer) {
    if (!sha256_ || !complete_) return std::nullopt;
    PackContentDigest out;
    unsigned int length = 0;
    base::ExitGate::Pass pass;
    if (EVP_DigestUpdate(sha256_.get(), trailer.data(), trailer.size()) != 1 ||
        EVP_DigestFinal_ex(sha256_.get(), out.sha256.data(), &length) != 1)
      return std::nullopt;
    out.size = hashed_ + trailer.size();
    return out;
  }

 private:
  explicit TrailerHasher(int fd) : fd_(fd) {}

  void run() {
    std::vector<std::uint8_t> buffer(kHasherStep);
    for (;;) {
      std::uint64_t target = 0;
      bool closing = false;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || closing_ || published_ > hashed_; });
        if (stopping_) return;
        target = published_;
        closing = closing_;
      }
      while (hashed_ < target) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), target - hashed_));
        const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(hashed_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // incomplete: the writer reads the pack again
        sha_.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
        if (sha256_) {
          base::ExitGate::Pass pass;
          if (EVP_DigestUpdate(sha256_.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) sha256_.reset();
        }
        hashed_ += static_cast<std::uint64_t>(n);
      }
      if (closing) {
        complete_ = true;
        return;
      }
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t published_ = 0;
  bool closing_ = false;
  bool stopping_ = false;
  // The thread's own until it is joined.
  base::Sha1 sha_;
  std::unique_ptr<EVP_MD_CTX, base::FreeUnderExitGate<&EVP_MD_CTX_free>> sha256_;
  std::uint64_t hashed_ = 0;
  bool complete_ = false;
  std::thread thread_;
};

Result<void> prepare_entry(ObjectKind kind, std::span<const std::uint8_t> content, pack::EntryDeflater& deflater,
                           PreparedEntry& out) {
  out.bytes.clear();
  out.crc32 = 0;
  auto made = deflate_object(kind, content, deflater, out.bytes, out.crc32);
  if (!made) return std::unexpected(io_error(made.error()));
  if (made->digest.collision) return std::unexpected(collision_error());
  out.id.bytes = made->digest.digest;
  return {};
}

PackWriter::PackWriter(std::filesystem::path pack_dir) : pack_dir_(std::move(pack_dir)) {}

PackWriter::PackWriter(PackWriter&& other) noexcept
    : max_pack_size_(other.max_pack_size_),
      expected_entries_(other.expected_entries_),
      hasher_(std::move(other.hasher_)),
      pack_dir_(std::move(other.pack_dir_)),
      entries_(std::move(other.entries_)),
      finished_(std::move(other.finished_)),
      temp_pack_(std::move(other.temp_pack_)),
      offset_(std::exchange(other.offset_, 0)),
      published_offset_(std::exchange(other.published_offset_, 0)),
      count_(std::exchange(other.count_, 0)),
      poisoned_(std::exchange(other.poisoned_, true)),
      ended_(std::exchange(other.ended_, true)),
      digest_filter_(std::move(other.digest_filter_)),
      piece_hook_(std::move(other.piece_hook_)),
      deflater_(std::move(other.deflater_)),
      copy_buffer_(std::move(other.copy_buffer_)) {
  other.temp_pack_.reset();
}

PackWriter::~PackWriter() {
  if (!ended_) release();
}

SnapshotError PackWriter::poisoned_error() const {
  return PackError::writer_poisoned(fmt::format(
      "a previous write or finalization failed (entries written: {}, offset: {})", count_, offset_));
}

void PackWriter::remove_temp_pack() {
  hasher_.reset();  // before the file it reads is closed
  if (!temp_pack_) return;
  const std::filesystem::path path = temp_pack_->path();
  temp_pack_.reset();  // flushes what it still holds
  remove_quietly(path);
}

void PackWriter::release() {
  if (temp_pack_ && count_ > 0) {
    LOG_WARN(kLogTarget, fmt::format("PackWriter dropped without finish() \u2014 discarding {} entries", count_),
             {"entries", count_}, {"offset", offset_});
  }
  remove_temp_pack();
  entries_.clear();
  entries_.shrink_to_fit();
  deflater_.reset();
}

pack::EntryDeflater& PackWriter::deflater() {
  if (!deflater_) deflater_ = std::make_unique<pack::EntryDeflater>();
  return *deflater_;
}

Result<void> PackWriter::ensure_temp_pack() {
  if (temp_pack_) return {};
  std::error_code ec;
  std::filesystem::create_directories(pack_dir_, ec);
  if (ec) return std::unexpected(io_error(IoError::os(ec.value())));
  auto temp = io::create_temp_file(pack_dir_);
  if (!temp) return std::unexpected(io_error(temp.error()));
  const int fd = temp->file.fd();
  // Entries are mostly a few kilobytes: a larger buffer saves a write per
  // handful of them.
  io::BufferedFile out(std::move(temp->file), temp->path, kOutputBuffer);
  // The count is patched in at the end unless a hint gives it now.
  const bool hinted = expected_entries_ && !max_pack_size_ && finished_.empty();
  const std::uint32_t count = hinted ? *expected_entries_ : 0;
  const std::uint8_t header[12] = {'P',
                                   'A',
                                   'C',
                                   'K',
                                   0,
                                   0,
                                   0,
                                   2,
                                   static_cast<std::uint8_t>(count >> 24),
                                   static_cast<std::uint8_t>(count >> 16),
                                   static_cast<std::uint8_t>(count >> 8),
                                   static_cast<std::uint8_t>(count)};
  auto written = out.write(header);
  if (written) written = out.flush();
  if (!written) {
    remove_quietly(temp->path);
    return std::unexpected(io_error(written.error()));
  }
  temp_pack_.emplace(std::move(out));
  offset_ = 12;
  if (hinted && (hasher_ = TrailerHasher::start(fd, content_digest_wanted_))) hasher_->publish(offset_);
  published_offset_ = offset_;
  return {};
}

PackWriter& PackWriter::expecting_entries(std::uint32_t count) {
  expected_entries_ = count;
  return *this;
}

Result<void> PackWriter::publish_to_hasher() {
  if (!hasher_ || offset_ - published_offset_ < kHasherStep) return {};
  if (auto flushed = temp_pack_->flush(); !flushed) {
    poisoned_ = true;
    return std::unexpected(io_error(flushed.error()));
  }
  hasher_->publish(offset_);
  published_offset_ = offset_;
  return {};
}

Result<void> PackWriter::record_entry(const Oid& id, std::uint32_t crc, std::uint64_t entry_length) {
  if (count_ == UINT32_MAX) {
    poisoned_ = true;
    return std::unexpected(PackError::writer_poisoned("Pack entry count overflow: exceeded u32::MAX objects"));
  }
  if (entry_length > UINT64_MAX - offset_) {
    poisoned_ = true;
    return std::unexpected(
        PackError::writer_poisoned("Pack offset overflow: entry_offset + entry_len exceeded u64::MAX"));
  }
  entries_.push_back(PackEntryRecord{offset_, id, crc});
  count_ += 1;
  offset_ += entry_length;
  if (auto published = publish_to_hasher(); !published) return published;
  if (max_pack_size_ && offset_ >= *max_pack_size_) {
    if (auto done = finish_current_pack(); !done) {
      poisoned_ = true;
      return done;
    }
  }
  return {};
}

Result<void> PackWriter::discard_open_entry() {
  if (!temp_pack_) return {};
  if (auto cut = temp_pack_->cut_to(offset_); !cut) {
    poisoned_ = true;
    return std::unexpected(io_error(cut.error()));
  }
  return {};
}

Result<Oid> PackWriter::write_object(ObjectKind kind, std::span<const std::uint8_t> content) {
  if (poisoned_) return std::unexpected(poisoned_error());
  if (auto opened = ensure_temp_pack(); !opened) return std::unexpected(opened.error());
  std::uint32_t crc = 0;
  auto made = deflate_object(kind, content, deflater(), *temp_pack_, crc);
  if (!made) {
    poisoned_ = true;
    return std::unexpected(io_error(made.error()));
  }
  base::Sha1Result digest = made->digest;
  if (digest_filter_) digest_filter_(digest);
  if (digest.collision) {
    poisoned_ = true;
    return std::unexpected(collision_error());
  }
  Oid id;
  id.bytes = digest.digest;
  if (auto recorded = record_entry(id, crc, made->entry_length); !recorded) return std::unexpected(recorded.error());
  return id;
}

Result<void> PackWriter::write_prepared(const PreparedEntry& entry) {
  if (poisoned_) return std::unexpected(poisoned_error());
  if (auto opened = ensure_temp_pack(); !opened) return opened;
  if (auto written = temp_pack_->write(entry.bytes); !written) {
    poisoned_ = true;
    return std::unexpected(io_error(written.error()));
  }
  return record_entry(entry.id, entry.crc32, entry.bytes.size());
}

Result<void> PackWriter::copy_raw_entry(const Oid& id, RawEntrySource& source, std::uint64_t entry_length,
                                        bool has_crc, std::uint32_t expected_crc) {
  if (poisoned_) return std::unexpected(poisoned_error());
  if (entry_length == 0) {
    poisoned_ = true;
    PackError e{PackError::Kind::InvalidEntry};
    e.offset = offset_;
    e.path = pack_dir_;
    e.detail = "entry_len is 0 \u2014 cannot copy a zero-length pack entry";
    return std::unexpected(std::move(e));
  }
  if (auto opened = ensure_temp_pack(); !opened) return opened;
  auto fail = [&](IoError e) -> Result<void> {
    poisoned_ = true;
    return std::unexpected(io_error(std::move(e)));
  };

  // One buffer for every copy of this writer: a fresh one per entry costs
  // page faults on each of many small copies.
  if (!copy_buffer_) copy_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kPieceSize);
  std::uint8_t* const piece = copy_buffer_.get();
  std::uint32_t crc = 0;
  std::uint64_t left = entry_length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, left));
    std::size_t filled = 0;
    while (filled < want) {
      if (source.remaining == 0) return fail(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
      const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(want - filled, source.remaining));
      const ssize_t n = ::pread(source.file->fd(), piece + filled, ask, static_cast<off_t>(source.position));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(IoError::last_os());
      }
      if (n == 0) {
        return fail(IoError::custom(IoErrorKind::UnexpectedEof,
                                    fmt::format("unexpected EOF at offset {} with {} bytes remaining",
                                                source.position, source.remaining)));
      }
      source.position += static_cast<std::uint64_t>(n);
      source.remaining -= static_cast<std::uint64_t>(n);
      filled += static_cast<std::size_t>(n);
    }
    if (auto written = temp_pack_->write(std::span(piece, want)); !written) return fail(written.error());
    crc = static_cast<std::uint32_t>(::crc32(crc, piece, static_cast<uInt>(want)));
    left -= want;
  }
  if (has_crc && crc != expected_crc) {
    poisoned_ = true;
    PackError e{PackError::Kind::Crc32Mismatch};
    e.oid = id;
    e.expected = expected_crc;
    e.computed = crc;
    return std::unexpected(std::move(e));
  }
  return record_entry(id, crc, entry_length);
}

Result<void> PackWriter::finish_current_pack() {
  if (!temp_pack_) return {};
  io::BufferedFile out = std::move(*temp_pack_);
  temp_pack_.reset();
  const std::filesystem::path temp_path = out.path();
  if (count_ == 0) {
    hasher_.reset();
    offset_ = 0;
    entries_.clear();
    { io::BufferedFile discard = std::move(out); }
    remove_quietly(temp_path);
    return {};
  }

  std::optional<std::filesystem::path> temp_index;
  auto fail = [&](SnapshotError e) -> Result<void> {
    remove_quietly(temp_path);
    if (temp_index) remove_quietly(*temp_index);
    return std::unexpected(std::move(e));
  };

  auto file = out.into_file();
  if (!file) {
    hasher_.reset();
    return fail(io_error(file.error()));
  }
  const int fd = file->fd();
  // The hint held: the checksum followed the writes.
  std::optional<base::Sha1Result> followed;
  std::unique_ptr<TrailerHasher> hasher = std::move(hasher_);
  if (hasher && count_ == expected_entries_) followed = hasher->finish(offset_);
  if (!followed) hasher.reset();  // stops a thread that was not asked to finish
  content_digest_.reset();

  base::Sha1Result checksum;
  std::uint64_t length = offset_;
  if (followed) {
    checksum = *followed;
  } else {
    const std::uint8_t count_bytes[4] = {static_cast<std::uint8_t>(count_ >> 24), static_cast<std::uint8_t>(count_ >> 16),
                                         static_cast<std::uint8_t>(count_ >> 8), static_cast<std::uint8_t>(count_)};
    if (auto patched = io::pwrite_all(fd, count_bytes, 8); !patched) return fail(io_error(patched.error()));

    base::Sha1 sha;
    std::vector<std::uint8_t> buffer(kPieceSize);
    length = 0;
    for (;;) {
      const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(length));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(io_error(IoError::last_os()));
      }
      if (n == 0) break;
      sha.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
      length += static_cast<std::uint64_t>(n);
    }
    checksum = sha.finish();
  }
  if (digest_filter_) digest_filter_(checksum);
  if (checksum.collision) return fail(collision_error());
  if (auto trailer = io::pwrite_all(fd, checksum.digest, length); !trailer) return fail(io_error(trailer.error()));
  if (followed) content_digest_ = hasher->content_digest(checksum.digest);
  hasher.reset();

  auto index_file = io::create_temp_file(pack_dir_);
  if (!index_file) return fail(io_error(index_file.error()));
  temp_index = index_file->path;
  {
    io::BufferedFile index_out(std::move(index_file->file), index_file->path);
    pack::index::IndexWriteOptions options;
    options.digest_filter = digest_filter_;
    if (auto written = pack::index::write_index_v2(index_out, entries_, checksum.digest, options); !written)
      return fail(written.error());
    if (auto flushed = index_out.flush(); !flushed) return fail(io_error(flushed.error()));
    auto index_fd = index_out.into_file();
    if (!index_fd) return fail(io_error(index_fd.error()));
    if (auto closed = index_fd->close(); !closed) return fail(io_error(closed.error()));
  }
  if (auto closed = file->close(); !closed) return fail(io_error(closed.error()));

  Oid name;
  name.bytes = checksum.digest;
  const std::string stem = "pack-" + name.hex();
  const std::filesystem::path pack_path = pack_dir_ / (stem + ".pack");
  const std::filesystem::path index_path = pack_dir_ / (stem + ".idx");
  if (auto renamed = rename_file(temp_path, pack_path); !renamed) return fail(io_error(renamed.error()));
  if (auto renamed = rename_file(*temp_index, index_path); !renamed) {
    // No pack may stay without its index.
    remove_quietly(pack_path);
    return fail(io_error(renamed.error()));
  }
  finished_.push_back(pack_path);
  count_ = 0;
  offset_ = 0;
  entries_.clear();
  return {};
}

Result<std::vector<std::filesystem::path>> PackWriter::finish() {
  if (ended_) return std::unexpected(poisoned_error());
  std::optional<SnapshotError> failure;
  if (poisoned_) failure = poisoned_error();
  else if (auto done = finish_current_pack(); !done) failure = done.error();
  release();
  ended_ = true;
  poisoned_ = true;  // nothing more may be written through an ended writer
  if (failure) return std::unexpected(std::move(*failure));
  return std::move(finished_);
}

}  // namespace snapvault
