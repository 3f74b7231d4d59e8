#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "definition_test_support.hpp"
#include "ngram_index/definition_file.hpp"
#include "index_build/definition_extraction.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using definition_test::put_u32;
using definition_test::ScratchDir;
using definition_test::write_bytes;

std::string open_error(const fs::path& path) {
  const auto file = open_definition_file(path);
  return file.has_value() ? std::string("opened") : file.error().message();
}

TEST(DefinitionFileReader, WorkedExampleLookups) {
  ScratchDir dir;
  write_bytes(dir / "definitions.bin", definition_test::example_file_bytes());
  const std::optional<fs::path> path = dir / "definitions.bin";

  const auto found = find_definitions(path, "main", 1);
  ASSERT_TRUE(found.has_value());
  const std::vector<DefinitionOccurrence> expected = {{0, 100, 2, 4, 2, 8, DefinitionKind::function}};
  EXPECT_EQ(*found, expected);
  EXPECT_EQ(find_definitions_in_document(path, "main", 0, 5).value(), expected);
  EXPECT_TRUE(find_definitions_in_document(path, "main", 1, 5).value().empty());
  EXPECT_TRUE(find_definitions(path, "other", 5).value().empty());
  EXPECT_TRUE(find_definitions(path, "mai", 5).value().empty());
  EXPECT_TRUE(find_definitions(path, "main", 0).value().empty());
  EXPECT_TRUE(is_definition_file_open(*path));

  // No sidecar: every lookup is empty, nothing is opened.
  EXPECT_TRUE(find_definitions(std::nullopt, "main", 5).value().empty());
  EXPECT_TRUE(find_definitions_in_document(std::nullopt, "main", 0, 5).value().empty());
}

TEST(DefinitionFileReader, EmptyRootOnlyFileOpens) {
  ScratchDir dir;
  write_bytes(dir / "definitions.bin", definition_test::empty_file_bytes());
  const std::optional<fs::path> path = dir / "definitions.bin";
  EXPECT_TRUE(find_definitions(path, "main", 10).value().empty());
  EXPECT_TRUE(find_definitions_in_document(path, "", 0, 10).value().empty());
}

TEST(DefinitionFileReader, RejectsUnsoundFilesWithExactTexts) {
  ScratchDir dir;
  const auto example = definition_test::example_file_bytes();
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  std::vector<Case> cases;
  const auto with = [&](std::string name, std::vector<std::uint8_t> bytes, std::string error) {
    cases.push_back({std::move(name), std::move(bytes), std::move(error)});
  };
  const std::string bad = "failed to deserialize definition index";

  auto v2 = example;
  put_u32(v2, 48, 2);
  with("version 2", v2, "unsupported definition index version");
  with("empty", {}, bad);
  const auto root_only = definition_test::empty_file_bytes();
  with("19 bytes", std::vector<std::uint8_t>(root_only.begin() + 1, root_only.end()), bad);
  with("truncated", std::vector<std::uint8_t>(example.begin(), example.end() - 4), bad);
  auto misaligned = example;
  misaligned.insert(misaligned.begin(), 0);  // root at 49
  with("misaligned root", misaligned, bad);
  auto docs_past_root = example;
  put_u32(docs_past_root, 56, 7);  // 7 documents would run into the root
  with("document table past root", docs_past_root, bad);
  auto list_past = example;
  put_u32(list_past, 44, 2);  // the list would run into the name table
  with("occurrence list past name table", list_past, bad);
  auto list_misaligned = example;
  put_u32(list_misaligned, 40, static_cast<std::uint32_t>(-30));
  with("misaligned occurrence list", list_misaligned, bad);
  auto not_utf8 = example;
  not_utf8[33] = 0xC3;  // "m\xC3in": a lead byte without its continuation
  with("name not UTF-8", not_utf8, bad);
  auto short_out_of_line = example;
  put_u32(short_out_of_line, 32, 0x80 | 4);  // out-of-line marker with length 4
  put_u32(short_out_of_line, 36, static_cast<std::uint32_t>(-24));
  with("out-of-line name of 4 bytes", short_out_of_line, bad);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (c.name + ".bin");
    write_bytes(path, c.bytes);
    EXPECT_EQ(open_error(path), c.error);
    EXPECT_FALSE(is_definition_file_open(path));
  }

  const auto missing = open_definition_file(dir / "missing.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to open definition index");
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(is_definition_file_open(dir / "missing.bin"));

  // A failed open caches nothing: once the file is sound it opens.
  write_bytes(dir / "version 2.bin", example);
  EXPECT_EQ(open_error(dir / "version 2.bin"), "opened");
}

TEST(DefinitionFileReader, UnknownDocumentsAndKindsAreSkippedButCounted) {
  ScratchDir dir;
  DefinitionIndex index;
  DefinitionParserCache cache;
  // "f" occurs in documents 3 (twice) and 5.
  add_document_definitions(index, cache, "a.rs", "fn f() {}\nfn f() {}\n", 3);
  add_document_definitions(index, cache, "b.rs", "fn f() {}\n", 5);
  auto bytes = std::move(index).to_bytes();
  ASSERT_TRUE(bytes.has_value());
  write_bytes(dir / "ok.bin", *bytes);
  const std::optional<fs::path> ok = dir / "ok.bin";

  const auto first = find_definitions_in_document(ok, "f", 3, 1).value();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].start_line, 0u);
  EXPECT_EQ(find_definitions_in_document(ok, "f", 3, 10).value().size(), 2u);
  EXPECT_EQ(find_definitions_in_document(ok, "f", 5, 10).value().size(), 1u);
  EXPECT_TRUE(find_definitions_in_document(ok, "f", 4, 10).value().empty());
  EXPECT_EQ(find_definitions(ok, "f", 2).value().size(), 2u);

  // Layout: documents [0, 16), the list of "f" [16, 88). Give the first
  // occurrence kind byte 0 and the third document 6, which has no entry.
  auto patched = *bytes;
  patched[16 + 20] = 0;
  put_u32(patched, 16 + 48, 6);
  write_bytes(dir / "patched.bin", patched);
  const std::optional<fs::path> path = dir / "patched.bin";
  EXPECT_TRUE(find_definitions(path, "f", 1).value().empty());
  const auto rest = find_definitions(path, "f", 10).value();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].doc, 3u);
  EXPECT_EQ(rest[0].start_line, 1u);
  EXPECT_EQ(rest[0].kind, DefinitionKind::function);
}

TEST(DefinitionFileCache, KeepsThe32MostRecentlyUsed) {
  ScratchDir dir;
  std::vector<fs::path> paths;
  for (int i = 0; i < 33; ++i) {
    paths.push_back(dir / ("d" + std::to_string(i) + ".bin"));
    write_bytes(paths.back(), definition_test::example_file_bytes());
  }
  const auto first = open_definition_file(paths[0]).value();
  EXPECT_EQ(open_definition_file(paths[0]).value(), first);  // one entry, same file
  for (int i = 1; i < 33; ++i) ASSERT_TRUE(open_definition_file(paths[i]).has_value());
  EXPECT_FALSE(is_definition_file_open(paths[0]));
  EXPECT_TRUE(is_definition_file_open(paths[1]));
  // The pushed-out file is reopened (a new mapping) and pushes out the next.
  const auto reopened = open_definition_file(paths[0]).value();
  EXPECT_NE(reopened, first);
  EXPECT_TRUE(is_definition_file_open(paths[0]));
  EXPECT_FALSE(is_definition_file_open(paths[1]));
  // A lookup that still holds a pushed-out file keeps reading it.
  EXPECT_EQ(first->find("main", 1).size(), 1u);

  // Touching a file makes it the most recent: opening one more now pushes out
  // paths[3], not paths[2].
  ASSERT_TRUE(open_definition_file(paths[2]).has_value());
  const auto extra = dir / "extra.bin";
  write_bytes(extra, definition_test::example_file_bytes());
  ASSERT_TRUE(open_definition_file(extra).has_value());
  EXPECT_TRUE(is_definition_file_open(paths[2]));
  EXPECT_FALSE(is_definition_file_open(paths[3]));
}

TEST(DefinitionFileCache, PathsEqualByComponents) {
  EXPECT_TRUE(same_definition_file_path("a//b/definitions.bin", "a/b/definitions.bin"));
  EXPECT_TRUE(same_definition_file_path("/x/y/", "/x/y"));
  EXPECT_TRUE(same_definition_file_path("/x/./y", "/x/y"));
  EXPECT_FALSE(same_definition_file_path("/x/y", "x/y"));
  EXPECT_FALSE(same_definition_file_path("x/../y", "y"));
  EXPECT_FALSE(same_definition_file_path("x/yz", "x/y/z"));

  ScratchDir dir;
  write_bytes(dir / "definitions.bin", definition_test::example_file_bytes());
  const auto doubled = fs::path(dir.path().string() + "//definitions.bin");
  const auto file = open_definition_file(doubled).value();
  EXPECT_TRUE(is_definition_file_open(dir / "definitions.bin"));
  EXPECT_EQ(open_definition_file(dir / "definitions.bin").value(), file);
}

TEST(DefinitionFileCache, ReplacedFileIsNeverServedFromTheOldMapping) {
  ScratchDir dir;
  const auto path = dir / "definitions.bin";
  write_bytes(path, definition_test::example_file_bytes());
  const auto old_file = open_definition_file(path).value();
  ASSERT_EQ(find_definitions(path, "main", 5).value().size(), 1u);

  // A new index is published over the old one by a rename.
  DefinitionIndex index;
  DefinitionParserCache cache;
  add_document_definitions(index, cache, "x.c", "int other(void);", 4);
  ASSERT_TRUE(std::move(index).write_to_file(dir / "next.bin").has_value());
  fs::rename(dir / "next.bin", path);

  EXPECT_FALSE(is_definition_file_open(path));
  EXPECT_TRUE(find_definitions(path, "main", 5).value().empty());
  const auto other = find_definitions(path, "other", 5).value();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].doc, 4u);
  EXPECT_NE(open_definition_file(path).value(), old_file);
  EXPECT_EQ(old_file->find("main", 5).size(), 1u);  // a holder keeps its own view

  // Removed: nothing is served from the old mapping either.
  fs::remove(path);
  const auto gone = find_definitions(path, "other", 5);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "failed to open definition index");
  EXPECT_FALSE(is_definition_file_open(path));
}

TEST(DefinitionFileCache, ConcurrentLookupsWhileTheCacheChurns) {
  ScratchDir dir;
  std::vector<fs::path> paths;
  for (int i = 0; i < 40; ++i) {
    paths.push_back(dir / ("c" + std::to_string(i) + ".bin"));
    write_bytes(paths.back(), definition_test::example_file_bytes());
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const auto found = find_definitions(paths[static_cast<std::size_t>((i * 7 + t) % 40)], "main", 3);
        if (!found || found->size() != 1 || (*found)[0].doc_length != 100) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace varno
