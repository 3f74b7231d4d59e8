#include "snapvault/objects/loose.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"

namespace snapvault {
namespace {

constexpr const char* kEnumerateTarget = "snapvault::objects::loose::enumerate";

SnapshotError corrupt(std::string detail) {
  LooseObjectError e{LooseObjectError::Kind::Corrupt};
  e.detail = std::move(detail);
  return e;
}

SnapshotError other(std::string text) {
  LooseObjectError e{LooseObjectError::Kind::Other};
  e.source = BoxedError::from_text(std::move(text));
  return e;
}

std::string zlib_status(const z_stream& z, int rc) {
  return z.msg != nullptr ? std::string(z.msg) : fmt::format("zlib status {}", rc);
}

bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<std::size_t, IoError> read_some(int fd, std::uint8_t* out, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, out, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_os());
  }
}

// Closes a directory stream when leaving scope.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

}  // namespace

struct LooseInflateState::Zlib {
  z_stream z{};
  Zlib() {
    if (inflateInit(&z) != Z_OK) base::panic("zlib inflate initialisation failed");
  }
  ~Zlib() { inflateEnd(&z); }
};

LooseInflateState::LooseInflateState() : zlib_(std::make_unique<Zlib>()) {}
LooseInflateState::~LooseInflateState() = default;

LooseObjectStream::LooseObjectStream() : input_(kInputSize), inflate_(std::make_unique<LooseInflateState>()) {}
LooseObjectStream::LooseObjectStream(LooseObjectStream&&) noexcept = default;
LooseObjectStream::~LooseObjectStream() = default;

Result<LooseObjectStream::Opened> LooseObjectStream::open(const std::filesystem::path& objects_dir, const Oid& id) {
  return open_file(snapshot::objects::loose::object_path(objects_dir, id));
}

Result<LooseObjectStream::Opened> LooseObjectStream::open_file(const std::filesystem::path& path) {
  LooseObjectStream s;
  auto opened = io::open_for_reading(path);
  if (!opened) return std::unexpected(SnapshotError(std::move(opened.error())));
  s.file_ = std::move(*opened);
  auto n = read_some(s.file_.fd(), s.input_.data(), s.input_.size());
  if (!n) return std::unexpected(SnapshotError(n.error()));
  if (*n == 0) return std::unexpected(corrupt("loose object file is empty"));
  s.in_len_ = *n;
  z_stream& z = s.inflate_->zlib().z;
  z.next_in = s.input_.data();
  z.avail_in = static_cast<uInt>(s.in_len_);
  z.next_out = s.head_;
  z.avail_out = kHeadSize;
  const int rc = inflate(&z, Z_NO_FLUSH);
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
    return std::unexpected(corrupt("failed to decompress loose object header: " + zlib_status(z, rc)));
  }
  s.ended_ = rc == Z_STREAM_END;
  s.in_pos_ = s.in_len_ - z.avail_in;
  s.head_len_ = kHeadSize - z.avail_out;
  if (s.head_len_ == 0) return std::unexpected(corrupt("decompression produced no output"));
  auto header = snapshot::objects::loose::parse_header(std::span(s.head_, s.head_len_));
  if (!header) return std::unexpected(corrupt("failed to parse loose object header: " + header.error()));
  s.head_pos_ = header->length;
  return Opened{header->kind, header->size, std::move(s)};
}

std::expected<std::size_t, IoError> LooseObjectStream::read(std::uint8_t* buffer, std::size_t capacity) {
  if (head_pos_ < head_len_) {
    const std::size_t n = std::min(capacity, head_len_ - head_pos_);
    std::memcpy(buffer, head_ + head_pos_, n);
    head_pos_ += n;
    return n;
  }
  if (ended_ || capacity == 0) return 0;
  auto corrupt_stream = [] { return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "corrupt deflate stream")); };
  z_stream& z = inflate_->zlib().z;
  std::size_t produced = 0;
  for (;;) {
    if (in_pos_ == in_len_ && !eof_) {
      auto n = read_some(file_.fd(), input_.data(), input_.size());
      in_pos_ = in_len_ = 0;
      if (!n) return std::unexpected(n.error());
      in_len_ = *n;
      eof_ = *n == 0;
    }
    const std::size_t in_before = in_len_ - in_pos_;
    const std::size_t out_before = std::min<std::size_t>(capacity - produced, UINT_MAX);
    z.next_in = input_.data() + in_pos_;
    z.avail_in = static_cast<uInt>(in_before);
    z.next_out = buffer + produced;
    z.avail_out = static_cast<uInt>(out_before);
    const int rc = inflate(&z, eof_ ? Z_FINISH : Z_NO_FLUSH);
    const std::size_t used = in_before - z.avail_in;
    const std::size_t made = out_before - z.avail_out;
    in_pos_ += used;
    produced += made;
    if (rc == Z_STREAM_END) {
      ended_ = true;
      return produced;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return corrupt_stream();
    if (used == 0 && made == 0 && (eof_ || in_pos_ < in_len_)) return corrupt_stream();
    if (produced == capacity || (produced > 0 && in_pos_ == in_len_)) return produced;
  }
}

namespace snapshot::objects::loose {

std::filesystem::path object_path(const std::filesystem::path& objects_dir, const Oid& id) {
  const std::string hex = id.hex();
  return objects_dir / hex.substr(0, 2) / hex.substr(2);
}

bool exists(const std::filesystem::path& objects_dir, const Oid& id) {
  struct stat st {};
  return ::stat(object_path(objects_dir, id).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<LooseObjectEntry> enumerate(const std::filesystem::path& objects_dir) {
  std::vector<LooseObjectEntry> out;
  DirStream top(::opendir(objects_dir.c_str()));
  if (!top) {
    LOG_WARN(kEnumerateTarget, fmt::format("Cannot read objects directory {}: {}", objects_dir.string(),
                                           base::os_error_text(errno)));
    return out;
  }
  while (const dirent* fan = ::readdir(top.get())) {
    const std::string_view fan_name = fan->d_name;
    if (fan_name.size() != 2 || !is_lower_hex(fan_name)) continue;
    const std::filesystem::path fan_dir = objects_dir / fan_name;
    DirStream sub(::opendir(fan_dir.c_str()));
    if (!sub) continue;
    while (const dirent* entry = ::readdir(sub.get())) {
      const std::string_view name = entry->d_name;
      if (name.size() != 38 || !is_lower_hex(name)) continue;
      const std::filesystem::path path = fan_dir / name;
      struct stat st {};
      if (entry->d_type != DT_UNKNOWN) {
        if (entry->d_type != DT_REG) continue;
      } else if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      if (::lstat(path.c_str(), &st) != 0) {
        LOG_TRACE(kEnumerateTarget,
                  fmt::format("Cannot stat loose object {}: {}", path.string(), base::os_error_text(errno)));
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      out.push_back({path, static_cast<std::uint64_t>(st.st_size),
                     *Oid::from_hex(std::string(fan_name) + std::string(name))});
    }
  }
  return out;
}

std::expected<LooseHeader, std::string> parse_header(std::span<const std::uint8_t> bytes) {
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  const std::string_view text(begin, bytes.size());
  const auto nul = text.find('\0');
  if (nul == std::string_view::npos) return std::unexpected("no NUL after the header");
  const std::string_view head = text.substr(0, nul);
  const auto space = head.find(' ');
  if (space == std::string_view::npos) return std::unexpected("no space after the object kind");
  const std::string_view kind = head.substr(0, space), digits = head.substr(space + 1);
  LooseHeader out;
  if (kind == "blob") out.kind = ObjectKind::Blob;
  else if (kind == "tree") out.kind = ObjectKind::Tree;
  else if (kind == "commit") out.kind = ObjectKind::Commit;
  else if (kind == "tag") out.kind = ObjectKind::Tag;
  else return std::unexpected("unknown object kind");
  if (digits.empty()) return std::unexpected("missing object length");
  std::uint64_t size = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("object length is not a decimal number");
    if (size > (UINT64_MAX - 9) / 10) return std::unexpected("object length overflows 64 bits");
    size = size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out.size = size;
  out.length = nul + 1;
  return out;
}

Result<std::optional<LooseObject>> read_whole(const std::filesystem::path& objects_dir, const Oid& id,
                                              LooseInflateState& state) {
  const std::string hex = id.hex();
  auto opened = io::open_for_reading(object_path(objects_dir, id));
  if (!opened) {
    if (opened.error().os_code() == ENOENT) return std::nullopt;
    return std::unexpected(SnapshotError(std::move(opened.error())));
  }
  io::FileHandle file = std::move(*opened);
  std::vector<std::uint8_t> data;
  try {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) {
      return std::unexpected(other(fmt::format("failed to read loose object {}: {}", hex, IoError::last_os().message())));
    }
    data.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
      auto n = read_some(file.fd(), chunk, sizeof chunk);
      if (!n) return std::unexpected(other(fmt::format("failed to read loose object {}: {}", hex, n.error().message())));
      if (*n == 0) break;
      data.insert(data.end(), chunk, chunk + *n);
    }

    z_stream& z = state.zlib().z;
    inflateReset(&z);
    std::uint8_t window[64];
    z.next_in = data.data();
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT_MAX));
    z.next_out = window;
    z.avail_out = sizeof window;
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return std::unexpected(other(fmt::format("inflate header error for loose object {}: {}", hex, zlib_status(z, rc))));
    }
    const std::size_t window_len = sizeof window - z.avail_out;
    const std::span<const std::uint8_t> inflated(window, window_len);
    if (std::memchr(window, 0, window_len) == nullptr) {
      return std::unexpected(other(fmt::format("loose object {}: header too large for inflate buffer", hex)));
    }
    auto header = parse_header(inflated);
    if (!header) return std::unexpected(other(fmt::format("bad loose object header for {}: {}", hex, header.error())));

    LooseObject object{header->kind, {}};
    std::vector<std::uint8_t>& content = object.content;
    content.assign(window + header->length, window + window_len);
    bool ended = rc == Z_STREAM_END;
    std::uint64_t extra = 0;  // bytes beyond the declared length
    std::uint8_t spill[4096];
    while (!ended) {
      const std::uint64_t declared = header->size;
      const std::size_t have = content.size();
      std::uint8_t* into = spill;
      std::size_t room = sizeof spill;
      if (have < declared) {
        content.resize(static_cast<std::size_t>(std::min<std::uint64_t>(declared, std::max<std::uint64_t>(have * 2, 65536))));
        into = content.data() + have;
        room = std::min<std::size_t>(content.size() - have, UINT_MAX);
      }
      const std::size_t before_in = z.avail_in;
      z.next_out = into;
      z.avail_out = static_cast<uInt>(room);
      rc = inflate(&z, Z_FINISH);
      const std::size_t made = room - z.avail_out;
      if (into == spill) extra += made;
      else content.resize(have + made);
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return std::unexpected(other(fmt::format("inflate body error for loose object {}: {}", hex, zlib_status(z, rc))));
      }
      if (made == 0 && before_in == z.avail_in) {
        if (z.avail_in == 0) break;  // the data ends before the stream does
        return std::unexpected(other(fmt::format("inflate body error for loose object {}: {}", hex,
                                                 "no progress")));
      }
    }
    const std::uint64_t count = content.size() + extra;
    if (count != header->size) {
      return std::unexpected(other(
          fmt::format("loose object {}: decompressed {} bytes, expected {}", hex, count, header->size)));
    }
    return object;
  } catch (const std::bad_alloc&) {
    return std::unexpected(SnapshotError(IoError::os(ENOMEM)));
  } catch (const std::length_error&) {
    return std::unexpected(SnapshotError(IoError::os(ENOMEM)));
  }
}

}  // namespace snapshot::objects::loose
}  // namespace snapvault
