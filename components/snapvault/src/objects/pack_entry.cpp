#include "snapvault/objects/pack_entry.hpp"

#include <zlib.h>

#include "base/error.hpp"

namespace snapvault::pack {

std::size_t entry_header_bytes(ObjectKind kind, std::uint64_t size, std::uint8_t (&out)[10]) {
  std::size_t n = 0;
  std::uint8_t byte = static_cast<std::uint8_t>(pack_type_code(kind) << 4 | (size & 0x0f));
  size >>= 4;
  while (size != 0) {
    out[n++] = byte | 0x80;
    byte = static_cast<std::uint8_t>(size & 0x7f);
    size >>= 7;
  }
  out[n++] = byte;
  return n;
}

std::expected<std::size_t, IoError> encode_entry_header(ObjectKind kind, std::uint64_t size, io::BufferedFile& out,
                                                        std::uint32_t& crc) {
  std::uint8_t bytes[10];
  const std::size_t n = entry_header_bytes(kind, size, bytes);
  if (auto written = out.write(std::span(bytes, n)); !written) return std::unexpected(written.error());
  crc = static_cast<std::uint32_t>(::crc32(crc, bytes, static_cast<uInt>(n)));
  return n;
}

std::string object_header(ObjectKind kind, std::uint64_t size) {
  std::string out(object_kind_name(kind));
  out += ' ';
  out += std::to_string(size);
  out += '\0';
  return out;
}

struct EntryDeflater::Stream {
  z_stream z{};
  std::uint8_t out[32768];
};

EntryDeflater::EntryDeflater() : stream_(std::make_unique<Stream>()) {
  if (deflateInit2(&stream_->z, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    base::panic("zlib deflate initialisation failed");
}

EntryDeflater::~EntryDeflater() { deflateEnd(&stream_->z); }

void EntryDeflater::reset() {
  deflateReset(&stream_->z);
  compressed_ = 0;
}

template <typename Sink>
std::expected<void, IoError> EntryDeflater::run(int flush, Sink&& sink, std::uint32_t& crc) {
  z_stream& z = stream_->z;
  for (;;) {
    z.next_out = stream_->out;
    z.avail_out = sizeof stream_->out;
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return std::unexpected(IoError::custom(IoErrorKind::Other, "deflate failed"));
    const std::size_t produced = sizeof stream_->out - z.avail_out;
    if (produced > 0) {
      if (auto written = sink(std::span<const std::uint8_t>(stream_->out, produced)); !written) return written;
      crc = static_cast<std::uint32_t>(::crc32(crc, stream_->out, static_cast<uInt>(produced)));
      compressed_ += produced;
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
  }
}

namespace {

auto file_sink(io::BufferedFile& out) {
  return [&out](std::span<const std::uint8_t> bytes) { return out.write(bytes); };
}

auto memory_sink(std::vector<std::uint8_t>& out) {
  return [&out](std::span<const std::uint8_t> bytes) -> std::expected<void, IoError> {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  };
}

}  // namespace

std::expected<void, IoError> EntryDeflater::feed(std::span<const std::uint8_t> piece, io::BufferedFile& out,
                                                 std::uint32_t& crc) {
  stream_->z.next_in = const_cast<Bytef*>(piece.data());
  stream_->z.avail_in = static_cast<uInt>(piece.size());
  return run(Z_NO_FLUSH, file_sink(out), crc);
}

std::expected<void, IoError> EntryDeflater::finish(io::BufferedFile& out, std::uint32_t& crc) {
  stream_->z.next_in = nullptr;
  stream_->z.avail_in = 0;
  return run(Z_FINISH, file_sink(out), crc);
}

std::expected<void, IoError> EntryDeflater::feed(std::span<const std::uint8_t> piece, std::vector<std::uint8_t>& out,
                                                 std::uint32_t& crc) {
  stream_->z.next_in = const_cast<Bytef*>(piece.data());
  stream_->z.avail_in = static_cast<uInt>(piece.size());
  return run(Z_NO_FLUSH, memory_sink(out), crc);
}

std::expected<void, IoError> EntryDeflater::finish(std::vector<std::uint8_t>& out, std::uint32_t& crc) {
  stream_->z.next_in = nullptr;
  stream_->z.avail_in = 0;
  return run(Z_FINISH, memory_sink(out), crc);
}

}  // namespace snapvault::pack
