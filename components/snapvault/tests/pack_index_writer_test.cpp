#include "snapvault/objects/pack_index_writer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "test_support.hpp"

namespace snapvault {
namespace {

using namespace snapvault::test;

Oid id_of(std::uint8_t first, std::uint8_t last = 0) {
  Oid id;
  id.bytes[0] = first;
  id.bytes[19] = last;
  return id;
}

Result<void> write_index(const fs::path& path, std::vector<PackEntryRecord> entries,
                         const pack::index::IndexWriteOptions& options = {}) {
  auto temp = io::create_temp_file(path.parent_path());
  EXPECT_TRUE(temp);
  io::BufferedFile out(std::move(temp->file), temp->path);
  base::Sha1Digest checksum;
  checksum.fill(0xAB);
  auto written = pack::index::write_index_v2(out, entries, checksum, options);
  EXPECT_TRUE(out.flush());
  fs::rename(temp->path, path);
  return written;
}

std::uint32_t be32(const std::string& data, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at + 2])) << 8 |
         static_cast<std::uint8_t>(data[at + 3]);
}

// Fabricated records around the large-offset boundary, out of id order, with
// a repeated id: git reads them all back beside their own ids.
TEST(PackIndexWriter, GitReadsFabricatedLargeOffsetsAndDuplicates) {
  ScratchDir scratch;
  const fs::path idx = scratch.path() / "x.idx";
  const std::vector<PackEntryRecord> entries = {
      {0x80000000u, id_of(0x90), 0x11111111},
      {0x7FFFFFFFu, id_of(0x10), 0x22222222},
      {12, id_of(0x50, 1), 0x33333333},
      {0x123456789ull, id_of(0x50, 1), 0x44444444},
      {40, id_of(0x05), 0x55555555},
  };
  ASSERT_TRUE(write_index(idx, entries));
  const std::string data = read_file(idx);
  EXPECT_EQ(data.size(), 8u + 1024 + 28 * 5 + 8 * 2 + 40);

  const auto shown = sh("git show-index < " + quote(idx.string()), true);
  ASSERT_EQ(shown.status, 0) << shown.out;
  auto line = [](std::uint64_t offset, const Oid& id, std::uint32_t crc) {
    return fmt::format("{} {} ({:08x})\n", offset, id.hex(), crc);
  };
  EXPECT_EQ(shown.out, line(40, id_of(0x05), 0x55555555) + line(0x7FFFFFFF, id_of(0x10), 0x22222222) +
                           line(12, id_of(0x50, 1), 0x33333333) + line(0x123456789, id_of(0x50, 1), 0x44444444) +
                           line(0x80000000u, id_of(0x90), 0x11111111));
  // 0x7FFFFFFF is written as it is; the two large ones go to the table in
  // id order.
  const std::size_t offsets_at = 8 + 1024 + 24 * 5;
  EXPECT_EQ(be32(data, offsets_at + 4), 0x7FFFFFFFu);
  EXPECT_EQ(be32(data, offsets_at + 12), 0x80000000u);
  EXPECT_EQ(be32(data, offsets_at + 16), 0x80000001u);
  // The index checksum is the SHA-1 of everything before it.
  const auto sum = base::Sha1::of(std::string_view(data).substr(0, data.size() - 20));
  EXPECT_EQ(data.substr(data.size() - 20), std::string(sum.digest.begin(), sum.digest.end()));
}

TEST(PackIndexWriter, OneEntryFanOut) {
  ScratchDir scratch;
  const fs::path idx = scratch.path() / "one.idx";
  ASSERT_TRUE(write_index(idx, {{12, id_of(0x42), 7}}));
  const std::string data = read_file(idx);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(be32(data, 8 + 4 * i), i < 0x42 ? 0u : 1u) << i;
  EXPECT_EQ(data.size(), 8u + 1024 + 28 + 40);
}

TEST(PackIndexWriter, LargeOffsetTableLimit) {
  ScratchDir scratch;
  pack::index::IndexWriteOptions options;
  options.large_offsets_before_for_testing = 0x7FFFFFFF;  // one place left
  EXPECT_TRUE(write_index(scratch.path() / "a.idx", {{0x80000000u, id_of(1), 0}}, options));
  options.large_offsets_before_for_testing = 0x80000000u;
  auto full = write_index(scratch.path() / "b.idx", {{0x80000000u, id_of(1), 0}}, options);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "pack write failed");
  EXPECT_EQ(full.error().sources().front(),
            "V2 pack index: too many large offsets (exceeds 2^31 entries in 64-bit table)");
}

}  // namespace
}  // namespace snapvault
