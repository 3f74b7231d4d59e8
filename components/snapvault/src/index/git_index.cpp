#include "snapvault/index/git_index.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "base/sha1.hpp"

namespace snapvault::index {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kTrailerSize = 20;
// ctime, mtime (seconds and nanoseconds), dev, ino, mode, uid, gid, size,
// object id, flags.
constexpr std::size_t kEntryFixedSize = 40 + 20 + 2;
constexpr std::size_t kParallelChecksumBytes = 4 << 20;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::unexpected<IndexDecodeError> fail(std::string detail) { return std::unexpected(IndexDecodeError{std::move(detail)}); }

class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> body, std::uint32_t version) : body_(body), version_(version) {}

  std::expected<void, IndexDecodeError> entry(GitIndex& index, std::string_view previous_path) {
    const std::size_t start = pos_;
    if (body_.size() - pos_ < kEntryFixedSize) return fail("index entry is truncated");
    const std::uint8_t* p = body_.data() + pos_;
    IndexEntry e;
    e.stat.ctime_sec = be32(p);
    e.stat.ctime_nsec = be32(p + 4);
    e.stat.mtime_sec = be32(p + 8);
    e.stat.mtime_nsec = be32(p + 12);
    e.stat.dev = be32(p + 16);
    e.stat.ino = be32(p + 20);
    e.mode = be32(p + 24);
    e.stat.uid = be32(p + 28);
    e.stat.gid = be32(p + 32);
    e.stat.size = be32(p + 36);
    std::memcpy(e.id.bytes.data(), p + 40, 20);
    e.flags = be16(p + 60);
    pos_ += kEntryFixedSize;
    if (e.flags & kEntryExtended) {
      if (version_ < 3) return fail("extended entry flags in an index of version 2");
      if (body_.size() - pos_ < 2) return fail("index entry is truncated");
      const std::uint32_t extended = be16(body_.data() + pos_);
      if (extended & ~0x6000u) return fail("unknown extended entry flags");
      e.flags |= extended << 16;
      pos_ += 2;
    }
    const std::size_t path_start = index.paths.size();
    if (version_ == 4) {
      auto strip = varint();
      if (!strip) return std::unexpected(strip.error());
      if (*strip > previous_path.size()) return fail("malformed name field in the index");
      index.paths.append(previous_path.substr(0, previous_path.size() - *strip));
      auto suffix = nul_terminated();
      if (!suffix) return std::unexpected(suffix.error());
      index.paths.append(*suffix);
    } else {
      auto name = nul_terminated();
      if (!name) return std::unexpected(name.error());
      index.paths.append(*name);
      // 1 to 8 NUL bytes bring the entry to a multiple of 8.
      const std::size_t padded = (pos_ - 1 - start + 8) & ~std::size_t{7};
      if (start + padded > body_.size()) return fail("index entry is truncated");
      pos_ = start + padded;
    }
    if (index.paths.size() > std::numeric_limits<std::uint32_t>::max()) return fail("index paths too long");
    e.path_start = static_cast<std::uint32_t>(path_start);
    e.path_end = static_cast<std::uint32_t>(index.paths.size());
    index.entries.push_back(e);
    return {};
  }

  std::expected<void, IndexDecodeError> extensions(GitIndex& index) {
    while (pos_ < body_.size()) {
      if (body_.size() - pos_ < 8) return fail("index extension is truncated");
      const std::uint8_t* p = body_.data() + pos_;
      const std::uint32_t size = be32(p + 4);
      if (body_.size() - pos_ - 8 < size) return fail("index extension is truncated");
      IndexExtension ext;
      std::memcpy(ext.signature.data(), p, 4);
      ext.data.assign(reinterpret_cast<const char*>(p + 8), size);
      index.extensions.push_back(std::move(ext));
      pos_ += 8 + std::size_t{size};
    }
    return {};
  }

 private:
  // Git's offset varint: each continuation adds one before shifting.
  std::expected<std::size_t, IndexDecodeError> varint() {
    if (pos_ >= body_.size()) return fail("index entry is truncated");
    std::uint8_t c = body_[pos_++];
    std::uint64_t value = c & 127;
    while (c & 128) {
      if (pos_ >= body_.size()) return fail("index entry is truncated");
      if (value >= (std::uint64_t{1} << 56)) return fail("malformed name field in the index");
      c = body_[pos_++];
      value = ((value + 1) << 7) | (c & 127);
    }
    return static_cast<std::size_t>(value);
  }

  std::expected<std::string_view, IndexDecodeError> nul_terminated() {
    const auto* begin = body_.data() + pos_;
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(begin, 0, body_.size() - pos_));
    if (end == nullptr) return fail("index entry path is not terminated");
    pos_ += static_cast<std::size_t>(end - begin) + 1;
    return std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
  }

  std::span<const std::uint8_t> body_;
  std::uint32_t version_;
  std::size_t pos_ = kHeaderSize;
};

std::expected<void, IndexDecodeError> decode_body(GitIndex& index, std::span<const std::uint8_t> body) {
  const std::uint32_t count = be32(body.data() + 8);
  if (count > body.size() / kEntryFixedSize) return fail("index entry count exceeds the file");
  index.entries.reserve(count);
  Decoder decoder(body, index.version);
  std::string previous;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view prior = index.version == 4 && !index.entries.empty() ? index.path_of(index.entries.back())
                                                                          : std::string_view();
    previous.assign(prior);  // the path storage may move while the entry is appended
    if (auto ok = decoder.entry(index, previous); !ok) return std::unexpected(ok.error());
  }
  return decoder.extensions(index);
}

}  // namespace

const IndexExtension* GitIndex::extension(std::string_view signature) const {
  for (const auto& ext : extensions)
    if (std::string_view(ext.signature.data(), 4) == signature) return &ext;
  return nullptr;
}

std::expected<GitIndex, IndexDecodeError> decode_git_index(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize + kTrailerSize) return fail("index file is too short");
  if (std::memcmp(bytes.data(), "DIRC", 4) != 0) return fail("bad index signature");
  GitIndex index;
  index.version = be32(bytes.data() + 4);
  if (index.version < 2 || index.version > 4) return fail("unsupported index version " + std::to_string(index.version));
  const std::size_t body_size = bytes.size() - kTrailerSize;
  std::memcpy(index.checksum.bytes.data(), bytes.data() + body_size, kTrailerSize);
  const bool zero_trailer = std::all_of(index.checksum.bytes.begin(), index.checksum.bytes.end(),
                                        [](std::uint8_t b) { return b == 0; });
  // A large file is checksummed on a thread of its own while it is decoded.
  std::optional<bool> checksum_ok;
  // Joined on every way out, so a failed decode cannot leave it running.
  std::jthread checker;
  if (!zero_trailer) {
    const auto verify = [expected = index.checksum.bytes, body = bytes.first(body_size)] {
      return base::Sha1::of(body).digest == expected;
    };
    if (body_size >= kParallelChecksumBytes) {
      try {
        checker = std::jthread([&checksum_ok, verify] {
          try {
            checksum_ok = verify();
          } catch (...) {
            checksum_ok = false;
          }
        });
      } catch (const std::system_error&) {
        checksum_ok = verify();
      }
    } else {
      checksum_ok = verify();
    }
  }
  auto decoded = decode_body(index, bytes.first(body_size));
  if (checker.joinable()) checker.join();
  if (checksum_ok == false) return fail("index checksum mismatch");
  if (!decoded) return std::unexpected(decoded.error());
  return index;
}

int compare_index_order(std::string_view a_path, std::uint32_t a_stage, std::string_view b_path,
                        std::uint32_t b_stage) {
  if (const int c = a_path.compare(b_path); c != 0) return c < 0 ? -1 : 1;
  return a_stage < b_stage ? -1 : (a_stage > b_stage ? 1 : 0);
}

}  // namespace snapvault::index
