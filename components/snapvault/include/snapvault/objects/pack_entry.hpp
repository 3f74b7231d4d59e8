// Pieces of one pack entry: the entry header, the object id header and the
// deflated data stream.
//
// Thread safety: an `EntryDeflater` is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "snapvault/io/buffered_file.hpp"
#include "snapvault/io_error.hpp"
#include "snapvault/objects/object_kind.hpp"

namespace snapvault {
namespace pack {

// Appends the entry header of (kind, size) to `out`, adds its bytes to `crc`
// and returns its length (1 to 10 bytes).
std::expected<std::size_t, IoError> encode_entry_header(ObjectKind kind, std::uint64_t size, io::BufferedFile& out,
                                                        std::uint32_t& crc);
// The header bytes alone.
std::size_t entry_header_bytes(ObjectKind kind, std::uint64_t size, std::uint8_t (&out)[10]);

// Streams content into a zlib stream at level 1 (32 KiB window) appended to a
// pack, keeping the CRC32 and the number of compressed bytes.
class EntryDeflater {
 public:
  EntryDeflater();
  ~EntryDeflater();
  EntryDeflater(const EntryDeflater&) = delete;
  EntryDeflater& operator=(const EntryDeflater&) = delete;

  // Starts a new stream.
  void reset();
  std::expected<void, IoError> feed(std::span<const std::uint8_t> piece, io::BufferedFile& out, std::uint32_t& crc);
  std::expected<void, IoError> finish(io::BufferedFile& out, std::uint32_t& crc);
  // The same stream appended to memory.
  std::expected<void, IoError> feed(std::span<const std::uint8_t> piece, std::vector<std::uint8_t>& out,
                                    std::uint32_t& crc);
  std::expected<void, IoError> finish(std::vector<std::uint8_t>& out, std::uint32_t& crc);
  std::uint64_t compressed_bytes() const { return compressed_; }

 private:
  template <typename Sink>
  std::expected<void, IoError> run(int flush, Sink&& sink, std::uint32_t& crc);

  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::uint64_t compressed_ = 0;
};

// The id header of an object: kind name, space, decimal length, NUL.
std::string object_header(ObjectKind kind, std::uint64_t size);

}  // namespace pack
}  // namespace snapvault
