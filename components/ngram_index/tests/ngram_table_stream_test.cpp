#include "ngram_table_stream.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ngram_index/index_format.hpp"
#include "test_support/scratch.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;

// index.bin as the format writes it in one piece.
std::string whole_index(bool wide, const std::vector<std::uint32_t>& keys, const std::vector<std::uint32_t>& lengths,
                        std::string_view metadata) {
  std::string out;
  const index_format::ByteSink sink = [&out](std::string_view bytes) -> std::expected<void, IndexError> {
    out.append(bytes);
    return {};
  };
  EXPECT_TRUE(index_format::write_header(sink, index_format::metadata_offset(keys.size(), wide), keys.size(), wide));
  EXPECT_TRUE(index_format::write_ngram_table(sink, wide, keys, lengths));
  out.append(metadata);
  return out;
}

class NgramTableStreamTest : public ::testing::Test {
 protected:
  test_support::ScratchDir scratch_{"ngram-table-stream"};
  const fs::path& dir_ = scratch_.path();
};

TEST_F(NgramTableStreamTest, NarrowOrWideAsTheTotalsTurnOut) {
  // Enough rows to cross the writer's pieces; the lengths total 1,495,000.
  std::vector<std::uint32_t> keys;
  std::vector<std::uint32_t> lengths;
  for (std::uint32_t i = 0; i < 10000; ++i) {
    keys.push_back(3 * i + 1);
    lengths.push_back(1 + i % 300);
  }
  const std::string metadata = "metadata record";
  struct Case {
    const char* name;
    WideTableFrom wide_from;
    bool wide;
  };
  const Case cases[] = {
      {"narrow", {}, false},
      {"wide from the first row", {1, index_format::kWideNgramCount}, true},
      {"postings turn it wide halfway", {750000, index_format::kWideNgramCount}, true},
      {"n-grams turn it wide near the end", {std::uint64_t{1} << 32, 9999}, true},
      {"n-grams one short of wide", {std::uint64_t{1} << 32, 10001}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path index = dir_ / "index.bin";
    const fs::path rows = dir_ / "rows.tmp";
    NgramTableStream stream(index, rows, c.wide_from);
    ASSERT_TRUE(stream.start());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto added = stream.add(keys[i], lengths[i]);
      ASSERT_TRUE(added) << added.error().to_string();
    }
    ASSERT_TRUE(stream.finish(metadata));
    EXPECT_EQ(stream.wide(), c.wide);
    EXPECT_EQ(stream.count(), keys.size());
    EXPECT_EQ(stream.postings_bytes(), 1495000u);
    EXPECT_EQ(test_support::read_file(index), whole_index(c.wide, keys, lengths, metadata));
    EXPECT_FALSE(fs::exists(rows));
  }
}

TEST_F(NgramTableStreamTest, RejectsRowsTheTableCannotHold) {
  NgramTableStream stream(dir_ / "index.bin", dir_ / "rows.tmp");
  ASSERT_TRUE(stream.start());
  ASSERT_TRUE(stream.add(7, 1));
  auto repeated = stream.add(7, 1);
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().to_string().find("strictly ascending (7 after 7)"), std::string::npos);
  auto huge = stream.add(8, std::uint64_t{1} << 32);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().to_string().find("single posting list too large"), std::string::npos);

  NgramTableStream unwritable(dir_ / "missing" / "index.bin", dir_ / "rows.tmp");
  auto started = unwritable.start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().to_string().find("failed to create index file"), std::string::npos);
}

}  // namespace
}  // namespace varno
