#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "ngram_index/index_format.hpp"

namespace varno::index_format {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::int32_t i32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::int32_t>(u32_at(b, at));
}

std::string collect_header(std::uint64_t offset, std::uint64_t count, bool wide) {
  std::string out;
  auto r = write_header([&](std::string_view s) -> std::expected<void, IndexError> {
    out += s;
    return {};
  }, offset, count, wide);
  EXPECT_TRUE(r.has_value());
  return out;
}

TEST(IndexFormat, PostingRecords) {
  const std::vector<std::pair<std::vector<DocId>, std::string>> cases = {
      {{5, 300}, std::string("\x00\x03\x05\xA7\x02", 5)},
      {{300, 5}, std::string("\x00\x03\x05\xA7\x02", 5)},  // sorted first
      {{0}, std::string("\x00\x01\x00", 3)},
      {{}, std::string("\x00\x00", 2)},
      {{7, 7}, std::string("\x00\x02\x07\x00", 4)},  // repeats kept as 0 deltas
      {{0xFFFFFFFFu}, std::string("\x00\x05\xFF\xFF\xFF\xFF\x0F", 7)},
  };
  for (const auto& [ids, want] : cases) EXPECT_EQ(encode_posting_record(ids), want);
  // A 128-byte payload has the two-byte length prefix 80 01.
  std::vector<DocId> ids(128);
  for (DocId i = 0; i < 128; ++i) ids[i] = i;
  const auto rec = encode_posting_record(ids);
  ASSERT_EQ(rec.size(), 131u);
  EXPECT_EQ(rec.substr(0, 3), std::string("\x00\x80\x01", 3));
}

TEST(IndexFormat, HeaderAndTableLayout) {
  // Empty index: narrow, count 0, metadata right after the header.
  EXPECT_EQ(metadata_offset(0, false), 16u);
  EXPECT_EQ(collect_header(16, 0, false), std::string("VRN2\x06\0\0\0\0\0\0\0\x10\0\0\0", 16));
  const auto wide = collect_header(0x1122334455667788ull, 3, true);
  EXPECT_EQ(wide, std::string("VRN2\x07\0\0\0\x03\0\0\0\0\0\0\0\x88\x77\x66\x55\x44\x33\x22\x11", 24));

  // Wide rows: 12 bytes, running offsets; 4 zero bytes after an odd count.
  for (bool is_wide : {false, true})
    for (std::size_t count : {1u, 2u, 3u}) {
      std::vector<std::uint32_t> keys, lens;
      for (std::uint32_t i = 0; i < count; ++i) {
        keys.push_back(10 * (i + 1));
        lens.push_back(3 + i);
      }
      std::string table;
      ASSERT_TRUE(write_ngram_table([&](std::string_view s) -> std::expected<void, IndexError> {
        table += s;
        return {};
      }, is_wide, keys, lens));
      const std::size_t header = is_wide ? 24 : 16;
      const std::size_t row = is_wide ? 12 : 8;
      EXPECT_EQ(header + table.size(), metadata_offset(count, is_wide));
      EXPECT_EQ(table.size() - row * count, is_wide && count % 2 == 1 ? 4u : 0u);
      std::uint64_t offset = 0;
      for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t key;
        std::uint64_t off = 0;
        std::memcpy(&key, table.data() + row * i, 4);
        std::memcpy(&off, table.data() + row * i + 4, is_wide ? 8 : 4);
        EXPECT_EQ(key, keys[i]);
        EXPECT_EQ(off, offset);
        offset += lens[i];
      }
    }
  EXPECT_EQ(metadata_offset(3, true), 28u + 36u);
  EXPECT_EQ(metadata_offset(4, true), 24u + 48u);
}

TEST(IndexFormat, VariantChoice) {
  EXPECT_FALSE(needs_wide(536870909, 0));
  EXPECT_EQ(metadata_offset(536870909, false), 4294967288u);
  EXPECT_TRUE(needs_wide(536870910, 0));
  EXPECT_TRUE(needs_wide(0, 1ull << 32));
  EXPECT_FALSE(needs_wide(0, (1ull << 32) - 1));
  std::string ignored;
  auto sink = [&](std::string_view s) -> std::expected<void, IndexError> {
    ignored += s;
    return {};
  };
  auto too_many = write_header(sink, 0, 1ull << 32, true);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(),
            "index too large: 4294967296 ngram entries exceed the u32 count field");
}

TEST(IndexFormat, RecogniseHeader) {
  auto narrow = bytes_of(std::string("VRN2\x06\0\0\0\x02\0\0\0\x20\0\0\0", 16));
  auto h = StreamingHeader::recognise(narrow);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->wide());
  EXPECT_EQ(h->ngram_count, 2u);
  EXPECT_EQ(h->metadata_offset, 32u);

  auto wide = bytes_of(std::string("VRN2\x07\0\0\0\x01\0\0\0\0\0\0\0\x28\0\0\0\0\0\0\0", 24));
  h = StreamingHeader::recognise(wide);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->wide());
  EXPECT_EQ(h->metadata_offset, 40u);

  for (std::size_t len = 16; len < 24; ++len)
    EXPECT_FALSE(StreamingHeader::recognise(std::span(wide).first(len))) << len;
  EXPECT_FALSE(StreamingHeader::recognise(std::span(narrow).first(15)));
  auto bad_magic = narrow;
  bad_magic[3] = '1';
  EXPECT_FALSE(StreamingHeader::recognise(bad_magic));
  auto bad_version = narrow;
  bad_version[4] = 5;
  EXPECT_FALSE(StreamingHeader::recognise(bad_version));
}

TEST(IndexFormat, MetaStrings) {
  auto bytes = [](std::string_view s, std::int32_t off) {
    auto a = encode_meta_string(s, off);
    return std::string(a.begin(), a.end());
  };
  EXPECT_EQ(bytes("", 0), std::string(8, '\xFF'));
  EXPECT_EQ(bytes("abc", 0), std::string("abc\xFF\xFF\xFF\xFF\xFF", 8));
  EXPECT_EQ(bytes("12345678", 0), "12345678");
  EXPECT_EQ(bytes("123456789", -9), std::string("\x89\0\0\0\xF7\xFF\xFF\xFF", 8));
  EXPECT_EQ(bytes(std::string(100, 'x'), 4), std::string("\xA4\x01\0\0\x04\0\0\0", 8));
}

TEST(IndexFormat, FxHashVectors) {
  EXPECT_EQ(fx_hash(""), 0x2b44f56ffae88a6bull);
  EXPECT_EQ(fx_hash("a"), 0xaa44c3c5b8e22affull);
  EXPECT_EQ(fx_hash("src/main.rs"), 0x943fe5d063041f52ull);
  EXPECT_EQ(fx_hash("abcdefghijklmno"), 0x764890d89bc3f765ull);
}

TEST(IndexFormat, PathSetCapacities) {
  for (std::uint32_t n = 1; n <= 13; ++n) {
    EXPECT_EQ(path_set_capacity(n), n + 1);
    EXPECT_EQ(path_set_group_capacity(path_set_capacity(n)), 16u);
  }
  EXPECT_EQ(path_set_capacity(14), 16u);
  EXPECT_EQ(path_set_capacity(100), 114u);
  EXPECT_EQ(path_set_group_capacity(114), 128u);
}

CommitSha sha_of(std::uint8_t fill) {
  CommitSha s;
  s.fill(fill);
  return s;
}

TEST(IndexFormat, EmptyMetadataRecord) {
  MetadataInput in;
  in.commit_sha = sha_of(0xAB);
  in.hasher_id = "zevaza-sparse-freq";
  auto rec = metadata_to_bytes(in);
  ASSERT_TRUE(rec);
  const auto& b = *rec;
  // hasher text first, pad to 20, no documents, no stale ids, root.
  ASSERT_EQ(b.size(), 20u + 76u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 18), "zevaza-sparse-freq");
  const std::size_t root = 20;
  EXPECT_EQ(b[root], 0xAB);
  EXPECT_EQ(u32_at(b, root + 20), 0x80u | 18u);
  EXPECT_EQ(i32_at(b, root + 24), -40);  // from the string to the text at 0
  EXPECT_EQ(i32_at(b, root + 28), 1);
  EXPECT_EQ(u32_at(b, root + 32), 0u);
  EXPECT_EQ(u32_at(b, root + 36), 0u);
  EXPECT_EQ(i32_at(b, root + 40), 20 - 60);  // entries at 20, before the stale list
  EXPECT_EQ(b[root + 44], 0);
  EXPECT_EQ(i32_at(b, root + 68), 20 - 88);
  EXPECT_EQ(u32_at(b, root + 72), 0u);

  auto view = IndexMetadataView::open(b);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->document_count(), 0u);
  EXPECT_FALSE(view->find_document("anything"));
  EXPECT_FALSE(view->find_document(""));
  EXPECT_EQ(view->hasher_id(), "zevaza-sparse-freq");
  EXPECT_FALSE(view->parent_sha());
}

TEST(IndexFormat, PathSetControlBytes) {
  const std::vector<std::string> paths = {"a.c", "dir/longer_name.rs", "b.h", "a.c", "x"};
  MetadataInput in;
  in.hasher_id = "zevaza-sparse-crc32";
  in.documents = paths;
  in.parent_sha = sha_of(0x11);
  const std::vector<DocId> stale = {9, 3};
  in.stale_doc_ids = stale;
  auto rec = metadata_to_bytes(in);
  ASSERT_TRUE(rec);
  const auto& b = *rec;
  const std::size_t root = b.size() - 76;
  ASSERT_EQ(root % 4, 0u);
  const std::uint32_t n = 4, cap = 5;  // "a.c" repeated collapses
  EXPECT_EQ(u32_at(b, root + 32), n);
  EXPECT_EQ(u32_at(b, root + 36), cap);
  const std::size_t control = root + 28 + i32_at(b, root + 28);
  // Slot array sits right before the control bytes, 4-aligned after the
  // 19-byte hasher text.
  EXPECT_EQ(control, 20u + 4u * cap);
  const std::vector<std::string> distinct = {"a.c", "dir/longer_name.rs", "b.h", "x"};
  std::vector<int> seen(n, 0);
  for (std::uint32_t s = 0; s < cap; ++s) {
    const std::uint8_t c = b[control + s];
    if (c == 0xFF) continue;
    const std::uint32_t idx = u32_at(b, control - 4 * (s + 1));
    ASSERT_LT(idx, n);
    ++seen[idx];
    EXPECT_EQ(c, fx_hash(distinct[idx]) >> 57);
  }
  EXPECT_EQ(seen, std::vector<int>(n, 1));
  // The first entry lands in the first empty slot at its home position.
  const std::uint32_t home = fx_hash("a.c") % cap;
  EXPECT_EQ(u32_at(b, control - 4 * (home + 1)), 0u);
  EXPECT_EQ(b[control + home], fx_hash("a.c") >> 57);
  // Mirrors: bytes cap..cap+cap-1 repeat the slots, the rest of the 31 are 0xFF.
  for (std::uint32_t p = cap; p < 31; ++p)
    EXPECT_EQ(b[control + p], p < 2 * cap ? b[control + p - cap] : 0xFF) << p;

  auto view = IndexMetadataView::open(b);
  ASSERT_TRUE(view) << view.error().message();
  for (std::uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(view->document(i), distinct[i]);
    EXPECT_EQ(view->find_document(distinct[i]), i);
  }
  EXPECT_FALSE(view->find_document("a.cc"));
  EXPECT_EQ(view->parent_sha(), sha_of(0x11));
  EXPECT_EQ(view->stale_doc_ids(), stale);
  EXPECT_EQ(view->hasher_id(), "zevaza-sparse-crc32");
}

TEST(IndexFormat, MetadataRoundTripsRandomSets) {
  std::mt19937 rng(5);
  for (std::size_t n : {1u, 13u, 14u, 15u, 16u, 17u, 100u, 1000u, 10000u}) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < n; ++i) {
      std::string p = "d" + std::to_string(rng() % 50) + "/";
      p += std::string(rng() % 20, 'a' + rng() % 26) + std::to_string(i);
      if (i % 7 == 0) p += "/\xC3\xA9t\xC3\xA9.txt";
      paths.push_back(p);
    }
    MetadataInput in;
    in.hasher_id = "zevaza-sparse-freq-tiny";
    in.documents = paths;
    auto rec = metadata_to_bytes(in);
    ASSERT_TRUE(rec);
    auto view = IndexMetadataView::open(*rec);
    ASSERT_TRUE(view) << n;
    ASSERT_EQ(view->document_count(), n);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(view->document(i), paths[i]);
      ASSERT_EQ(view->find_document(paths[i]), i);
    }
    EXPECT_FALSE(view->find_document("missing/path"));
  }
}

TEST(IndexFormat, MetadataRefusesWhatNoReaderWouldOpen) {
  const std::vector<std::string> bad_path = {"ok", "caf\xE9.txt"};
  MetadataInput in;
  in.hasher_id = "zevaza-sparse-freq";
  in.documents = bad_path;
  auto r = metadata_to_bytes(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to serialize metadata");
}

TEST(IndexFormat, MetadataValidationRejectsDamage) {
  const std::vector<std::string> paths = {"one", "a/much/longer/path.cpp", "three"};
  MetadataInput in;
  in.hasher_id = "zevaza-sparse-freq";
  in.documents = paths;
  auto good = *metadata_to_bytes(in);
  const std::size_t root = good.size() - 76;
  ASSERT_TRUE(IndexMetadataView::open(good));

  auto expect_rejected = [](std::vector<std::uint8_t> b, const char* what) {
    auto v = IndexMetadataView::open(b);
    ASSERT_FALSE(v) << what;
    EXPECT_EQ(v.error().message(), "failed to deserialize metadata") << what;
  };
  expect_rejected(std::vector<std::uint8_t>(good.begin(), good.begin() + 72), "too short");
  auto b = good;
  b[root + 44] = 2;
  expect_rejected(b, "parent tag");
  b = good;
  b[root + 36] = 3;  // capacity not above length
  expect_rejected(b, "capacity");
  b = good;
  b[root + 72] = 200;  // stale list past the end
  expect_rejected(b, "stale count");
  b = good;
  b[root + 40] = 0xF0;  // entries past the end
  b[root + 41] = 0xFF;
  b[root + 42] = 0xFF;
  b[root + 43] = 0x7F;
  expect_rejected(b, "entries offset");
  b = good;
  b[root + 40] += 2;  // misaligned entries
  expect_rejected(b, "entries alignment");
  b = good;
  b[0] = 0xFE;  // hasher text no longer UTF-8
  expect_rejected(b, "utf8");
  b = good;
  const std::size_t control = root + 28 + i32_at(good, root + 28);
  b[control + 4 + 4] ^= 0x01;  // a mirror byte
  expect_rejected(b, "mirror");
}

}  // namespace
}  // namespace varno::index_format
