// The reader against hand-made files: every open and posting-read error,
// and the wide variant, which real indexes only reach past 4 GiB.
#include <gtest/gtest.h>

#include <cstring>

#include "test_support/index_test_util.hpp"
#include "ngram_index/disk_index.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::sha;

struct Row {
  NgramKey key;
  std::uint64_t offset;
};

std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

std::string metadata(std::string_view hasher = kSparseFreqId,
                     std::vector<std::string> docs = {"doc0", "doc1", "doc2"}) {
  index_format::MetadataInput in;
  in.commit_sha = sha(0x42);
  in.hasher_id = hasher;
  in.documents = docs;
  auto bytes = index_format::metadata_to_bytes(in);
  return std::string(bytes->begin(), bytes->end());
}

// index.bin bytes with the given rows and a valid metadata record.
std::string index_bin(bool wide, const std::vector<Row>& rows, const std::string& meta = metadata()) {
  std::string out = "VRN2";
  const std::uint64_t offset = index_format::metadata_offset(rows.size(), wide);
  if (wide) {
    out += le32(7) + le32(static_cast<std::uint32_t>(rows.size())) + le32(0) + le64(offset);
  } else {
    out += le32(6) + le32(static_cast<std::uint32_t>(rows.size())) +
           le32(static_cast<std::uint32_t>(offset));
  }
  for (const auto& r : rows)
    out += le32(r.key) + (wide ? le64(r.offset) : le32(static_cast<std::uint32_t>(r.offset)));
  out.resize(offset, '\0');
  return out + meta;
}

DiskIndexPath make_dir(const fs::path& cache, std::uint8_t id, const std::string& index,
                       const std::string& postings) {
  DiskIndexPath path(cache, sha(id));
  test::write_file(path.index_bin_path(), index);
  test::write_file(path.postings_bin_path(), postings);
  return path;
}

TEST(DiskIndexErrors, OpenMessages) {
  ScratchDir scratch;
  const std::string unsupported_suffix =
      ". Please rebuild the index using a current version of varno.";
  const std::string valid = index_bin(false, {});
  std::string bad_magic = valid;
  bad_magic[0] = 'X';
  std::string v5 = valid;
  v5[4] = 5;
  std::string short_meta = "VRN2" + le32(6) + le32(0) + le32(16) + std::string(40, '\0');
  std::string big_count = "VRN2" + le32(6) + le32(1000) + le32(16) + std::string(100, '\0');
  std::string bad_meta = valid;
  bad_meta[bad_meta.size() - 76 + 44] = 7;  // parent tag

  struct Case {
    std::string name;
    std::string index;
    std::string message;  // empty: unsupported format
  };
  const std::vector<Case> cases = {
      {"empty file", "", ""},
      {"15 bytes", valid.substr(0, 15), ""},
      {"bad magic", bad_magic, ""},
      {"version 5", v5, ""},
      {"version 7 of 23 bytes", "VRN2" + le32(7) + std::string(15, '\0'), ""},
      {"16-byte file", "VRN2" + le32(6) + le32(0) + le32(16), "metadata offset out of bounds"},
      {"table past the end", big_count, "ngram table extends beyond mmap bounds"},
      {"metadata under 76 bytes", short_meta, "failed to deserialize metadata"},
      {"damaged metadata", bad_meta, "failed to deserialize metadata"},
      {"unknown hasher", index_bin(false, {}, metadata("zevaza-sparse-freq ")),
       "unrecognized hasher: zevaza-sparse-freq "},
  };
  std::uint8_t id = 1;
  for (const auto& c : cases) {
    const auto path = make_dir(scratch.path(), id++, c.index, "");
    auto r = deserialize_disk_index(path);
    ASSERT_FALSE(r) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(r.error().kind(), IndexError::Kind::Unsupported) << c.name;
      EXPECT_EQ(r.error().message(), "Unsupported or unrecognized index format at " +
                                         path.index_bin_path().string() + unsupported_suffix)
          << c.name;
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  // Missing files are system errors.
  DiskIndexPath nothing(scratch.path(), sha(0xEE));
  EXPECT_EQ(deserialize_disk_index(nothing).error().code(), std::errc::no_such_file_or_directory);
  const auto no_postings = make_dir(scratch.path(), 0xEF, valid, "");
  fs::remove(no_postings.postings_bin_path());
  EXPECT_EQ(deserialize_disk_index(no_postings).error().code(),
            std::errc::no_such_file_or_directory);
}

TEST(DiskIndexErrors, OpenChecksTheTable) {
  ScratchDir scratch;
  const std::string records = std::string("\x00\x01\x00", 3) + std::string("\x00\x01\x01", 3);
  struct Case {
    std::vector<Row> rows;
    std::string postings;
    std::string message;  // empty: opens
  };
  const std::vector<Case> cases = {
      {{{5, 0}, {9, 3}}, records, ""},
      {{}, "", ""},
      {{{9, 0}, {5, 3}}, records, "n-gram keys are not ascending at row 1"},
      {{{5, 0}, {5, 3}}, records, "n-gram keys are not ascending at row 1"},
      {{{5, 3}, {9, 0}}, records, "posting list offsets are not ascending at row 1"},
      {{{5, 0}, {9, 0}}, records, "posting list offsets are not ascending at row 1"},
      {{{5, 0}, {9, 6}}, records, "posting list offset 6 lies outside the postings file (6 bytes)"},
      {{{5, 0}}, "", "posting list offset 0 lies outside the postings file (0 bytes)"},
  };
  std::uint8_t id = 1;
  for (const bool wide : {false, true}) {
    for (const auto& c : cases) {
      const auto path = make_dir(scratch.path(), id++, index_bin(wide, c.rows), c.postings);
      auto index = deserialize_disk_index(path);
      if (c.message.empty()) {
        EXPECT_TRUE(index) << index.error().to_string();
      } else {
        ASSERT_FALSE(index) << c.message;
        EXPECT_EQ(index.error().message(), c.message);
      }
    }
  }
}

TEST(DiskIndexErrors, PostingReadMessages) {
  ScratchDir scratch;
  // One row (key 77) whose record must fill the postings file exactly.
  struct Case {
    std::string postings;
    std::string message;  // empty: reads fine
  };
  const std::vector<Case> cases = {
      {std::string("\x00\x02\x01\x01", 4), ""},
      {std::string("\x00\x00", 2), ""},
      {std::string("\x01\x01\x00", 3), "Unknown compression type: 1"},
      {std::string("\x00\x05\x01\x02\x03", 5), "posting list at offset 0 claims 5 bytes but its record ends at 5"},
      {std::string("\x00\x01\x01\x02", 4), "posting list at offset 0 claims 1 bytes but its record ends at 4"},
      {std::string(4, '\0'), "posting list at offset 0 claims 0 bytes but its record ends at 4"},
      {std::string("\x00\x80", 2), "BufferUnderflow"},
      {std::string("\x00", 1) + std::string(9, '\xFF') + "\x02", "NumericOverflow"},
      {std::string("\x00", 1) + std::string(9, '\xFF') + "\x01",
       "posting list at offset 0 claims 18446744073709551615 bytes but its record ends at 11"},
  };
  std::uint8_t id = 1;
  for (const auto& c : cases) {
    const auto path = make_dir(scratch.path(), id++, index_bin(false, {{77, 0}}), c.postings);
    auto index = deserialize_disk_index(path);
    ASSERT_TRUE(index) << index.error().to_string();
    auto list = (*index)->posting_list(77);
    if (c.message.empty()) {
      ASSERT_TRUE(list) << list.error().to_string();
      EXPECT_FALSE((*index)->corrupt_directory());
      continue;
    }
    ASSERT_FALSE(list) << c.message;
    EXPECT_EQ(list.error().message(), c.message);
    // The failed read marks the segment; it stays usable.
    EXPECT_EQ((*index)->corrupt_directory(), path.index_dir());
    EXPECT_TRUE((*index)->posting_list(78));
    EXPECT_EQ((*index)->document_path(2), "doc2");
  }
  const auto first = make_dir(scratch.path(), 0x80, index_bin(false, {{77, 0}}),
                              std::string("\x00\x02\x01\x01", 4));
  auto list = (*deserialize_disk_index(first))->posting_list(77);
  std::vector<DocId> got;
  while (auto v = (*list)->next()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<DocId>{1, 2}));
}

TEST(DiskIndexErrors, WideVariantReads) {
  ScratchDir scratch;
  const std::string postings = std::string("\x00\x01\x02", 3) + std::string("\x00\x02\x00\x02", 4) +
                               std::string("\x00\x01\x01", 3);
  for (std::size_t count : {1u, 2u, 3u}) {
    std::vector<Row> rows = {{5, 0}, {9, 3}, {12, 7}};
    rows.resize(count);
    const std::string index = index_bin(true, rows);
    EXPECT_EQ(index.size(), index_format::metadata_offset(count, true) + metadata().size());
    const std::size_t used = count == 1 ? 3 : count == 2 ? 7 : postings.size();
    const auto path = make_dir(scratch.path(), static_cast<std::uint8_t>(count), index, postings.substr(0, used));
    auto opened = deserialize_disk_index(path);
    ASSERT_TRUE(opened) << opened.error().to_string();
    const auto& seg = dynamic_cast<const DiskSegment&>(**opened);
    EXPECT_TRUE(seg.wide());
    const std::vector<std::vector<DocId>> want = {{2}, {0, 2}, {1}};
    for (std::size_t i = 0; i < count; ++i) {
      auto list = seg.posting_list(rows[i].key);
      ASSERT_TRUE(list);
      std::vector<DocId> got;
      while (auto v = (*list)->next()) got.push_back(*v);
      EXPECT_EQ(got, want[i]);
    }
    EXPECT_EQ(seg.ngram_keys().size(), count);
    EXPECT_EQ(seg.doc_id_of("doc1"), 1u);
    EXPECT_EQ(seg.commit_id(), sha(0x42));
  }
}

TEST(DiskIndexErrors, ZeroCommitIsNotRecorded) {
  ScratchDir scratch;
  index_format::MetadataInput in;
  in.hasher_id = kSparseCrc32Id;
  auto meta = index_format::metadata_to_bytes(in);
  const auto path = make_dir(scratch.path(), 1,
                             index_bin(false, {}, std::string(meta->begin(), meta->end())), "");
  auto index = deserialize_disk_index(path);
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)->commit_id(), CommitSha{});
  EXPECT_FALSE((*index)->recorded_commit_id());
  EXPECT_EQ((*index)->hasher().id(), kSparseCrc32Id);
}

}  // namespace
}  // namespace varno
