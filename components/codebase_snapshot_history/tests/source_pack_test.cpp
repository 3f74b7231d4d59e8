#include "codebase_snapshot_history/source_pack.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "history_test_support.hpp"
#include "snapvault/objects/pack_index_writer.hpp"

namespace codebase_snapshot_history::testing {
namespace {

// `git show-index`: id -> offset and CRC32 ("" in a version 1 index).
std::map<std::string, std::pair<std::uint64_t, std::string>> listing(const fs::path& pack) {
  fs::path idx = pack;
  idx.replace_extension("idx");
  std::map<std::string, std::pair<std::uint64_t, std::string>> out;
  std::istringstream lines(sh("git show-index < " + shell_quote(idx.string())));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string offset, id, crc;
    fields >> offset >> id >> crc;
    out[id] = {std::stoull(offset), crc};
  }
  return out;
}

// Every id of a pack is found where `git show-index` puts it, with its CRC32,
// and ids it does not list are not found: 20,000 blobs, so that some share
// the first three bytes of their ids, in version 2 and version 1 indexes.
TEST(SourcePack, FindsWhatShowIndexLists) {
  GitRepo repo;
  std::string stream;
  for (int i = 0; i < 20000; ++i) {
    const std::string data = "blob " + std::to_string(i) + "\n";
    stream += "blob\ndata " + std::to_string(data.size()) + "\n" + data + "\n";
  }
  test_support::write_file(repo.root() / "stream", stream);
  repo.git("fast-import --quiet < " + shell_quote((repo.root() / "stream").string()));
  for (const char* repack : {"repack -a -d -q --keep-unreachable", "-c pack.indexVersion=1 repack -a -d -f -q --keep-unreachable"}) {
    SCOPED_TRACE(repack);
    repo.git(repack);
    const std::vector<SourcePack> sources = open_source_packs(repo.root() / ".git/objects");
    ASSERT_EQ(sources.size(), 1u);
    const SourcePack& source = sources[0];
    const auto listed = listing(source.path());
    ASSERT_EQ(listed.size(), 20000u);
    std::set<std::string> prefixes;
    for (const auto& [hex, entry] : listed) {
      prefixes.insert(hex.substr(0, 6));
      const auto position = source.find(*snapvault::Oid::from_hex(hex));
      ASSERT_TRUE(position) << hex;
      EXPECT_EQ(source.offset(*position), entry.first) << hex;
      auto crc = source.crc32(*position);
      ASSERT_TRUE(crc);
      EXPECT_EQ(source.has_crc() ? fmt::format("({:08x})", *crc) : "", entry.second) << hex;
      // The same id with its last byte changed is not listed (almost surely).
      std::string other = hex;
      other.back() = other.back() == '0' ? '1' : '0';
      if (!listed.contains(other)) {
        EXPECT_FALSE(source.find(*snapvault::Oid::from_hex(other))) << other;
      }
    }
    EXPECT_LT(prefixes.size(), listed.size()) << "no two ids share their first three bytes";
  }
}

// A pack of 4 GiB or more: entries past 4 GiB (the index's 64-bit offsets)
// are found where they start and end where the next one starts. The pack is
// a sparse file; only its index is read.
TEST(SourcePack, FindsEntriesPastFourGiB) {
  test_support::ScratchDir dir("history-wide-pack");
  const std::uint64_t gib = std::uint64_t{1} << 30;
  const std::vector<std::uint64_t> starts = {12, 4 * gib - 100, 5 * gib, 9 * gib + 7, 13 * gib};
  std::vector<snapvault::PackEntryRecord> records;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    snapvault::Oid id;
    id.bytes[0] = static_cast<std::uint8_t>(0x40 * (i % 3));  // ids and starts in different orders
    id.bytes[19] = static_cast<std::uint8_t>(i);
    records.push_back({starts[i], id, 0});
  }
  const std::vector<snapvault::PackEntryRecord> listed = records;
  const fs::path idx = dir.path() / "pack-wide.idx";
  {
    auto temp = snapvault::io::create_temp_file(dir.path());
    ASSERT_TRUE(temp);
    snapvault::io::BufferedFile out(std::move(temp->file), temp->path);
    base::Sha1Digest checksum{};
    ASSERT_TRUE(snapvault::pack::index::write_index_v2(out, records, checksum));
    ASSERT_TRUE(out.flush());
    fs::rename(temp->path, idx);
  }
  const std::uint64_t size = 14 * gib;
  test_support::write_file(dir.path() / "pack-wide.pack", "PACK");
  fs::resize_file(dir.path() / "pack-wide.pack", size);
  auto source = SourcePack::open(idx);
  ASSERT_TRUE(source) << source.error();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto position = source->find(listed[i].id);
    ASSERT_TRUE(position) << i;
    EXPECT_EQ(source->offset(*position), listed[i].offset) << i;
    const std::uint64_t next = i + 1 < starts.size() ? starts[i + 1] : size - 20;
    EXPECT_EQ(source->entry_end(listed[i].offset), std::optional(next)) << i;
    EXPECT_FALSE(source->entry_end(listed[i].offset + 1)) << i;
  }
}

// Each entry's first bytes are the pack's own, whatever the order entries
// are asked for in: a pack several times the cache, of entries of a few
// bytes to several blocks (so that many span two blocks, and the last ends
// in a short block). A pack cut short after opening still gives the entries
// it holds whole, the block they share with missing bytes notwithstanding,
// and fails those it lost.
TEST(EntryHeads, GivesEachEntrysFirstBytes) {
  GitRepo repo;
  std::mt19937 random(11);
  std::string stream;
  for (int i = 0; i < 3000; ++i) {
    std::string data(random() % 3 == 0 ? random() % 9000 : random() % 60, '\0');
    for (char& c : data) c = static_cast<char>(random());
    stream += "blob\ndata " + std::to_string(data.size()) + "\n" + data + "\n";
  }
  test_support::write_file(repo.root() / "stream", stream);
  repo.git("fast-import --quiet < " + shell_quote((repo.root() / "stream").string()));
  repo.git("repack -a -d -q --keep-unreachable");
  const std::vector<SourcePack> sources = open_source_packs(repo.root() / ".git/objects");
  ASSERT_EQ(sources.size(), 1u);
  const SourcePack& source = sources[0];
  ASSERT_GT(source.size(), 8 * EntryHeads::kBlocks * EntryHeads::kBlockBytes);
  std::string bytes;
  {
    std::ifstream in(source.path(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(bytes.size(), source.size());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  for (const auto& [hex, entry] : listing(source.path())) entries.emplace_back(entry.first, *source.entry_end(entry.first));
  std::ranges::sort(entries);
  const auto expected = [&](std::uint64_t start, std::uint64_t end) {
    return bytes.substr(start, std::min<std::uint64_t>(end - start, EntryHeads::kHeadBytes));
  };
  const auto text = [](std::span<const std::uint8_t> span) { return std::string(span.begin(), span.end()); };
  std::size_t spanning = 0;
  for (const auto& [start, end] : entries)
    if (start / EntryHeads::kBlockBytes != (start + expected(start, end).size() - 1) / EntryHeads::kBlockBytes) ++spanning;
  EXPECT_GT(spanning, 100u);

  EntryHeads heads;
  for (const char* order : {"in pack order", "shuffled", "shuffled again"}) {
    SCOPED_TRACE(order);
    if (order[0] == 's') std::ranges::shuffle(entries, random);
    for (const auto& [start, end] : entries) {
      auto head = heads.head(source, start, end);
      ASSERT_TRUE(head) << start;
      ASSERT_EQ(text(*head), expected(start, end)) << start;
    }
  }

  // Cut in the middle of a block that also holds whole entries before the cut.
  std::ranges::sort(entries);
  const auto cut_entry = std::ranges::find_if(entries, [](const auto& entry) {
    return entry.first % EntryHeads::kBlockBytes > 200 && entry.second - entry.first < 100;
  });
  ASSERT_NE(cut_entry, entries.end());
  const std::uint64_t cut = cut_entry->second;
  fs::resize_file(source.path(), cut);
  EntryHeads cold;
  for (const auto& [start, end] : entries) {
    auto head = cold.head(source, start, end);
    if (start + expected(start, end).size() <= cut) {
      ASSERT_TRUE(head) << start;
      EXPECT_EQ(text(*head), expected(start, end)) << start;
    } else {
      EXPECT_FALSE(head) << start;
    }
  }
}

}  // namespace
}  // namespace codebase_snapshot_history::testing
