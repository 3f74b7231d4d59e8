#include "snapvault/objects/pack_slot.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "pack_fixture.hpp"
#include "snapvault/objects/delta.hpp"

namespace snapvault {
namespace {

using namespace snapvault::test;

struct GitPack {
  fs::path pack, idx;
};

// A git-made pack of whole objects only (--window=0), with an index of the
// given version.
GitPack git_whole_pack(const fs::path& scratch, int index_version) {
  const fs::path repo = scratch / "repo";
  if (!fs::exists(repo)) make_history_repo(repo);
  const fs::path dir = scratch / ("v" + std::to_string(index_version));
  fs::create_directories(dir);
  const std::string q = quote(repo.string());
  const std::string name = trim(sh("git -C " + q + " cat-file --batch-all-objects --batch-check='%(objectname)' | git -C " +
                                   q + " pack-objects -q --window=0 " + quote((dir / "pack").string()))
                                    .out);
  GitPack out{dir / ("pack-" + name + ".pack"), dir / ("pack-" + name + ".idx")};
  if (index_version == 1) {
    fs::remove(out.idx);
    sh("git index-pack --index-version=1 " + quote(out.pack.string()));
  }
  return out;
}

TEST(PackSlot, RawRangesCoverEachEntryExactly) {
  ScratchDir scratch;
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    const GitPack git = git_whole_pack(scratch.path(), version);
    auto slot = PackSlot::create(git.idx, git.pack);
    ASSERT_TRUE(slot) << slot.error().message();
    auto file = slot->open_data();
    ASSERT_TRUE(file);
    const std::uint64_t length = fs::file_size(git.pack);
    const pack::PackIndex& index = slot->index();
    std::uint64_t covered = 0, max_end = 0;
    for (std::uint32_t i = 0; i < index.count(); ++i) {
      auto range = slot->raw_entry_range(*file, i);
      ASSERT_TRUE(range) << range.error().message();
      EXPECT_EQ(range->has_crc, version == 2);
      if (version == 1) {
        EXPECT_EQ(range->crc32, 0u);
      }
      EXPECT_EQ(range->source.position, index.offset(i));
      covered += range->source.remaining;
      max_end = std::max(max_end, range->source.position + range->source.remaining);
    }
    EXPECT_EQ(max_end, length - 20);
    EXPECT_EQ(covered, length - 20 - 12);
    EXPECT_TRUE(slot->trailer_verified());

    // One byte appended: the trailer is checked again and fails.
    std::ofstream(git.pack, std::ios::app | std::ios::binary) << 'z';
    auto after = slot->raw_entry_range(*file, 0);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(),
              git.pack.string() + ": does not end with the pack checksum recorded in its index");
  }
}

TEST(PackSlot, CopiedEntriesMakeAPackGitAccepts) {
  ScratchDir scratch;
  const GitPack git = git_whole_pack(scratch.path(), 2);
  auto slot = PackSlot::create(git.idx, git.pack);
  ASSERT_TRUE(slot);
  auto file = slot->open_data();
  ASSERT_TRUE(file);
  const fs::path out_dir = scratch.path() / "copy";
  std::vector<RawEntryRange> ranges;
  for (std::uint32_t i = 0; i < slot->index().count(); ++i) {
    auto range = slot->raw_entry_range(*file, i);
    ASSERT_TRUE(range);
    ranges.push_back(*range);
  }
  // The ranges stay readable after the slot and this test drop their handles.
  slot->release_data();
  file->reset();
  PackWriter writer(out_dir);
  for (std::uint32_t i = 0; i < ranges.size(); ++i) {
    RawEntryRange& range = ranges[i];
    const std::uint64_t length = range.source.remaining;
    ASSERT_TRUE(writer.copy_raw_entry(slot->index().id(i), range.source, length, range.has_crc, range.crc32));
  }
  auto packs = writer.finish();
  ASSERT_TRUE(packs);
  ASSERT_EQ(packs->size(), 1u);
  const fs::path copy = packs->front();
  const fs::path check = scratch.path() / "check.idx";
  ASSERT_EQ(sh("git index-pack -o " + quote(check.string()) + " " + quote(copy.string())).status, 0);
  auto ids = [](const fs::path& idx) {
    std::string out = sh("git show-index < " + quote(idx.string()) + " | cut -d' ' -f2 | sort").out;
    return out;
  };
  EXPECT_EQ(ids(check), ids(git.idx));
}

TEST(PackSlot, EntryHeaders) {
  ScratchDir scratch;
  PackBuilder b;
  b.whole(ObjectKind::Blob, "first");
  b.whole(ObjectKind::Tree, "");
  const fs::path pack = b.write(scratch.path(), std::string(40, 'a'));
  auto slot = PackSlot::create(fs::path(pack).replace_extension("idx"), pack);
  ASSERT_TRUE(slot);
  auto file = slot->open_data();
  ASSERT_TRUE(file);
  std::uint8_t scratch_buf[64];
  const auto first = *slot->index().find(object_id(ObjectKind::Blob, "first"));
  auto header = pack::pread::read_entry_header(*slot, *file, first, scratch_buf);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->kind, pack::PackEntryHeader::Kind::Blob);
  EXPECT_EQ(header->size, 5u);
  EXPECT_EQ(header->offset, 12u);
  EXPECT_EQ(header->header_length, 1u);

  const std::uint64_t end = fs::file_size(pack);
  auto empty = pack::pread::read_entry_header_at(*file, end, scratch_buf);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, EntryHeaderError::Kind::EmptyRead);
  EXPECT_EQ(empty.error().offset, end);

  auto bad = pack::pread::read_entry_header_at(*file, 0, scratch_buf);  // "PACK": type 5
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, EntryHeaderError::Kind::Parse);
}

TEST(PackSlot, OutOfOrderEntriesEndAtTheNextInFileOrder) {
  ScratchDir scratch;
  PackBuilder b;
  std::vector<std::uint64_t> offsets;
  std::vector<Oid> ids;
  for (const char* s : {"zz", "aa", "mm"}) {
    offsets.push_back(b.whole(ObjectKind::Blob, s));
    ids.push_back(object_id(ObjectKind::Blob, s));
  }
  const fs::path pack = b.write(scratch.path(), std::string(40, 'a'));
  auto slot = PackSlot::create(fs::path(pack).replace_extension("idx"), pack);
  ASSERT_TRUE(slot);
  auto file = slot->open_data();
  for (std::size_t k = 0; k < 3; ++k) {
    auto range = slot->raw_entry_range(*file, *slot->index().find(ids[k]));
    ASSERT_TRUE(range);
    EXPECT_EQ(range->source.position, offsets[k]);
    EXPECT_EQ(range->source.position + range->source.remaining, k + 1 < 3 ? offsets[k + 1] : fs::file_size(pack) - 20);
  }
}

TEST(PackIndex, RejectsMalformedIndexes) {
  ScratchDir scratch;
  PackBuilder b;
  for (int i = 0; i < 3; ++i) b.whole(ObjectKind::Blob, "object " + std::to_string(i));
  const fs::path pack = b.write(scratch.path(), std::string(40, 'a'));
  const std::string good = read_file(fs::path(pack).replace_extension("idx"));
  ASSERT_TRUE(pack::PackIndex::parse(bytes(good)));
  auto set32 = [](std::string s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
  };
  const std::size_t offsets_at = 8 + 1024 + 3 * 24;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"version 3", set32(good, 4, 3)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"four bytes long", good + "abcd"},
      {"fan-out decreases", set32(set32(good, 8 + 4 * 10, 5), 8 + 4 * 11, 4)},
      {"large offset outside its table", set32(good, offsets_at, 0x80000000u)},
      {"large table beyond the count", good.substr(0, good.size() - 40) + std::string(8 * 4, '\0') +
                                           good.substr(good.size() - 40)},
  };
  for (const Case& c : cases) {
    auto parsed = pack::PackIndex::parse(bytes(c.bytes));
    EXPECT_FALSE(parsed) << c.name;
    if (!parsed) {
      EXPECT_TRUE(parsed.error().message().starts_with("invalid pack index: ")) << c.name;
    }
  }
  // A valid large offset entry.
  std::string large = set32(good, offsets_at, 0x80000000u);
  large.insert(large.size() - 40, std::string("\0\0\0\1\0\0\0\0", 8));
  auto parsed = pack::PackIndex::parse(bytes(large));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->offset(0), 0x100000000ull);

  auto missing = PackSlot::create(scratch.path() / "none.idx", scratch.path() / "none.pack");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PackReadError::Kind::IndexOpen);
}

TEST(DeltaApply, ChecksEveryInstruction) {
  const std::string base = "0123456789";
  std::vector<std::uint8_t> out;
  struct Case {
    const char* name;
    std::string delta;
    const char* result;  // null: an error
  };
  const std::vector<Case> cases = {
      {"copy and insert", std::string("\x0a\x07\x91\x02\x05\x02xy", 8), "23456xy"},
      {"copy past the base", std::string("\x0a\x05\x91\x08\x05", 5), nullptr},
      {"result longer than declared", std::string("\x0a\x02\x03" "abc", 6), nullptr},
      {"result shorter than declared", std::string("\x0a\x09\x02" "ab", 5), nullptr},
      {"wrong base size", std::string("\x0b\x01\x01z", 4), nullptr},
      {"reserved instruction", std::string("\x0a\x01\x00", 3), nullptr},
      {"truncated insert", std::string("\x0a\x05\x05" "ab", 5), nullptr},
      {"truncated header", std::string("\x8a", 1), nullptr},
  };
  for (const Case& c : cases) {
    auto r = pack::delta::apply(bytes(base), bytes(c.delta), out);
    if (c.result == nullptr) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(std::string(out.begin(), out.end()), c.result) << c.name;
    }
  }
}

}  // namespace
}  // namespace snapvault
