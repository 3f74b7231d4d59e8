// Writing the version 2 index of one finished pack.
//
// Layout (big-endian): magic FF 74 4F 63, version 2, 256 fan-out counts, the
// ids in ascending order, their CRC32s, their 31-bit offsets (or 0x80000000 |
// position in the large-offset table), the 64-bit large offsets, the pack
// checksum and the SHA-1 of everything before it.
//
// Thread safety: a pure function over its arguments.
#pragma once

#include <cstdint>
#include <vector>

#include "base/sha1.hpp"
#include "snapvault/io/buffered_file.hpp"
#include "snapvault/objects/pack_writer.hpp"

namespace snapvault::pack::index {

struct IndexWriteOptions {
  DigestFilter digest_filter;
  // Large-offset entries taken as already written, to reach the table's limit
  // in tests.
  std::uint64_t large_offsets_before_for_testing = 0;
};

// Sorts `entries` by id (stably: equal ids keep their order, none is dropped)
// and writes the whole index to `out` without flushing it.
Result<void> write_index_v2(io::BufferedFile& out, std::vector<PackEntryRecord>& entries,
                            const base::Sha1Digest& pack_checksum, const IndexWriteOptions& options = {});

}  // namespace snapvault::pack::index
