#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "definition_test_support.hpp"
#include "ngram_index/definition_file.hpp"
#include "ngram_index/definition_index.hpp"
#include "index_build/definition_extraction.hpp"

namespace varno {
namespace {

using definition_test::read_bytes;
using definition_test::ScratchDir;

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t pos) {
  return static_cast<std::uint32_t>(b[pos]) | static_cast<std::uint32_t>(b[pos + 1]) << 8 |
         static_cast<std::uint32_t>(b[pos + 2]) << 16 | static_cast<std::uint32_t>(b[pos + 3]) << 24;
}

TEST(DefinitionIndexFile, WorkedExampleByteForByte) {
  ScratchDir dir;
  DefinitionIndex index;
  DefinitionParserCache cache;
  const std::string text = definition_test::hundred_byte_main();
  ASSERT_EQ(text.size(), 100u);
  add_document_definitions(index, cache, "src/main.c", text, 0);
  ASSERT_EQ(index.names().size(), 1u);

  const auto path = dir / "definitions.bin";
  const auto written = std::move(index).write_to_file(path);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(*written, 1u);
  EXPECT_EQ(read_bytes(path), definition_test::example_file_bytes());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(DefinitionIndexFile, EmptyIndexIsTheRootAlone) {
  ScratchDir dir;
  const auto written = DefinitionIndex{}.write_to_file(dir / "definitions.bin");
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 0u);
  EXPECT_EQ(read_bytes(dir / "definitions.bin"), definition_test::empty_file_bytes());
}

TEST(DefinitionIndexFile, DocumentsWithoutDefinitionsKeepTheirLength) {
  DefinitionIndex index;
  DefinitionParserCache cache;
  add_document_definitions(index, cache, "Makefile", "all:\n\tcc main.c\n", 7);
  add_document_definitions(index, cache, "big.c", std::string(kMaxDefinitionTextBytes + 1, ' '), 3);
  add_document_definitions(index, cache, "empty.py", "", 5);
  add_document_definitions(index, cache, "again.py", "x = 1\n", 5);  // a second add replaces the length
  ASSERT_EQ(index.names().size(), 1u);

  auto bytes = std::move(index).to_bytes();
  ASSERT_TRUE(bytes.has_value());
  // Document table sorted by number, then the one list, name table and root.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected_docs = {
      {3, kMaxDefinitionTextBytes + 1}, {5, 6}, {7, 16}};
  for (std::size_t i = 0; i < expected_docs.size(); ++i) {
    EXPECT_EQ(u32_at(*bytes, 8 * i), expected_docs[i].first);
    EXPECT_EQ(u32_at(*bytes, 8 * i + 4), expected_docs[i].second);
  }
  EXPECT_EQ(bytes->size(), 24u + 24u + 16u + 20u);

  // Only documents, no names: document table, empty name table, root.
  DefinitionIndex docs_only;
  add_document_definitions(docs_only, cache, "README", "hello", 0);
  auto only = std::move(docs_only).to_bytes();
  ASSERT_TRUE(only.has_value());
  ASSERT_EQ(only->size(), 28u);
  EXPECT_EQ(u32_at(*only, 8), 1u);                                  // version
  EXPECT_EQ(u32_at(*only, 12), static_cast<std::uint32_t>(-12));    // docs at 0
  EXPECT_EQ(u32_at(*only, 16), 1u);
  EXPECT_EQ(u32_at(*only, 20), static_cast<std::uint32_t>(-12));    // names at 8
  EXPECT_EQ(u32_at(*only, 24), 0u);
}

TEST(DefinitionIndexFile, InlineAndOutOfLineNames) {
  DefinitionIndex index;
  DefinitionParserCache cache;
  // Two names, one of exactly 8 bytes and one of 9.
  add_document_definitions(index, cache, "a.py", "def abcdefgh(): pass\ndef abcdefghi(): pass\n", 0);
  auto bytes = std::move(index).to_bytes();
  ASSERT_TRUE(bytes.has_value());
  const auto& b = *bytes;
  // doc table [0, 8), list of "abcdefgh" [8, 32), the 9 name bytes [32, 41),
  // padding, list of "abcdefghi" [44, 68), name table [68, 100), root.
  ASSERT_EQ(b.size(), 120u);
  EXPECT_EQ(std::string(b.begin() + 32, b.begin() + 41), "abcdefghi");
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 41, b.begin() + 44), std::vector<std::uint8_t>(3, 0));
  EXPECT_EQ(std::string(b.begin() + 68, b.begin() + 76), "abcdefgh");  // no 0xFF filler
  EXPECT_EQ(u32_at(b, 76), static_cast<std::uint32_t>(8 - 76));
  EXPECT_EQ(u32_at(b, 84), 0x80u | 9u);                                 // out-of-line length word
  EXPECT_EQ(u32_at(b, 88), static_cast<std::uint32_t>(32 - 84));        // from the entry's start
  EXPECT_EQ(u32_at(b, 92), static_cast<std::uint32_t>(44 - 92));
  EXPECT_EQ(u32_at(b, 104), static_cast<std::uint32_t>(-104));          // document table
  EXPECT_EQ(u32_at(b, 112), static_cast<std::uint32_t>(68 - 112));      // name table
  EXPECT_EQ(u32_at(b, 116), 2u);
}

TEST(DefinitionIndexFile, OccurrencesSortedByDocumentThenPositionAndNamesByBytes) {
  ScratchDir dir;
  DefinitionIndex index;
  DefinitionParserCache cache;
  add_document_definitions(index, cache, "b.go", "package b\nfunc Run() {}\nfunc Zed() {}\n", 9);
  add_document_definitions(index, cache, "a.go", "package a\n\n\nfunc Run() {}\nfunc Run() {}\n", 2);
  add_document_definitions(index, cache, "c.go", "package c\nfunc Run() {}\nfunc \xC3\xA9t\xC3\xA9() {}\n", 4);
  add_document_definitions(index, cache, "d.go", "package d\nfunc R() {}\nfunc Ru() {}\n", 4);
  const auto written = std::move(index).write_to_file(dir / "definitions.bin");
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 8u);

  const auto file = open_definition_file(dir / "definitions.bin");
  ASSERT_TRUE(file.has_value());
  const auto runs = (*file)->find("Run", 100);
  std::vector<std::pair<DocId, std::uint32_t>> places;
  for (const auto& o : runs) places.emplace_back(o.doc, o.start_line);
  const std::vector<std::pair<DocId, std::uint32_t>> expected = {{2, 3}, {2, 4}, {4, 1}, {9, 1}};
  EXPECT_EQ(places, expected);
  // Document 4 was added twice: the later length wins.
  EXPECT_EQ(runs[2].doc_length, 35u);

  // Names sort by unsigned bytes, a prefix first; every name is found.
  for (const char* name : {"R", "Ru", "Run", "Zed", "\xC3\xA9t\xC3\xA9"})
    EXPECT_EQ((*file)->find(name, 10).empty(), false) << name;
}

TEST(DefinitionIndexFile, WriteFailureCarriesTheCause) {
  ScratchDir dir;
  DefinitionIndex index;
  DefinitionParserCache cache;
  add_document_definitions(index, cache, "a.c", "int f;", 0);
  const auto written = std::move(index).write_to_file(dir / "missing" / "definitions.bin");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "failed to write definition index");
  EXPECT_EQ(written.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(written.error().to_string().rfind("failed to write definition index: ", 0), 0u);
}

}  // namespace
}  // namespace varno
