#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "codebase_snapshot_history/source_pack.hpp"
#include "test_support/scratch.hpp"

namespace codebase_snapshot_history {
namespace {

namespace fs = std::filesystem;

// Read system calls this process has made so far.
std::uint64_t reads_so_far() {
  std::ifstream io("/proc/self/io");
  for (std::string name; io >> name;) {
    std::uint64_t value = 0;
    io >> value;
    if (name == "syscr:") return value;
  }
  return 0;
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xff);
}

// The id of entry `i`: three zero bytes, then `i` (big-endian, times two so
// that odd numbers fall between entries), then zeros.
snapvault::Oid run_id(std::uint32_t i) {
  snapvault::Oid id{};
  const std::uint32_t n = i * 2;
  for (int b = 0; b < 4; ++b) id.bytes[3 + b] = static_cast<std::uint8_t>(n >> (24 - 8 * b));
  return id;
}

// A version-1 index whose every id shares its first three bytes, as a
// hostile repository's can, and a pack its offsets fit in. Finding an id
// costs a few reads of the index, not one per id of the run.
TEST(SourcePackLookup, ALongRunOfOnePrefixIsSearchedInHalves) {
  constexpr std::uint32_t kCount = 1u << 16;
  test_support::ScratchDir dir("source-pack-lookup");
  std::string idx;
  for (int b = 0; b < 256; ++b) put32(idx, kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    put32(idx, 12 + i);
    const snapvault::Oid id = run_id(i);
    idx.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  }
  idx.append(40, '\0');
  std::ofstream(dir.path() / "p.idx", std::ios::binary) << idx;
  std::ofstream(dir.path() / "p.pack", std::ios::binary) << std::string(12 + kCount + 20, '\0');
  auto pack = SourcePack::open(dir.path() / "p.idx");
  ASSERT_TRUE(pack.has_value()) << pack.error();

  snapvault::Oid other_prefix{};
  other_prefix.bytes[2] = 1;
  const struct {
    snapvault::Oid id;
    std::optional<std::uint32_t> position;
  } cases[] = {
      {run_id(0), 0u},
      {run_id(kCount / 3), kCount / 3},
      {run_id(kCount - 1), kCount - 1},
      {[] { auto id = run_id(kCount / 2); id.bytes[19] = 1; return id; }(), std::nullopt},  // between two
      {run_id(kCount), std::nullopt},                                                         // after the last
      {other_prefix, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = reads_so_far();
    EXPECT_EQ(pack->find(c.id), c.position) << c.id.hex();
    EXPECT_LT(reads_so_far() - before, 64u) << c.id.hex();
  }
}

}  // namespace
}  // namespace codebase_snapshot_history
