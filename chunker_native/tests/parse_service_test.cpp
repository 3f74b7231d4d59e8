#include <gtest/gtest.h>

#include "parse_service.hpp"

namespace chunker {
namespace {

using tree_chunk::Rope;

TEST(ApplyChanges, EditsInOrderInUtf16Units) {
  struct Case {
    std::string before;
    std::vector<FileChange> changes;
    std::string after;
  };
  const Case cases[] = {
      {"ab", {{"x", 0, 0}, {"y", 0, 1}}, "yab"},
      {"ab", {{"!", 2, 0}}, "ab!"},
      {"\xF0\x9F\x98\x80", {{"x", 1, 1}}, "x"},
      {"a\xC3\xA9\xF0\x9F\x98\x80" "b", {{"", 1, 3}}, "ab"},
  };
  for (const Case& c : cases) {
    Rope before(c.before);
    auto after = apply_changes(before, c.changes);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->to_string(), c.after);
    EXPECT_EQ(before.to_string(), c.before);
  }
}

TEST(ApplyChanges, OutOfBoundsOffsetsNameTheFailingBound) {
  auto offset = apply_changes(Rope("abc"), {{"x", 4, 0}});
  ASSERT_FALSE(offset);
  EXPECT_EQ(offset.error().message(),
            "Failed to convert range offset to char: Utf16 code-unit index out of bounds: utf16 index 4, "
            "Rope/RopeSlice utf16 length 3");
  auto length = apply_changes(Rope("abc"), {{"x", 1, 4294967295u}});
  ASSERT_FALSE(length);
  EXPECT_EQ(length.error().message(),
            "Failed to convert range length to char: Utf16 code-unit index out of bounds: utf16 index 4294967296, "
            "Rope/RopeSlice utf16 length 3");
}

TEST(ParseRopeFile, ParsesThroughThePoolsAndRoutesUnknownTypes) {
  base::rt::Runtime::Options options;
  options.worker_threads = 2;
  options.join_blocking_on_shutdown = true;
  auto runtime = base::rt::Runtime::build(options).value();
  auto pools = tree_chunk::DynPoolManager::create(1);
  ASSERT_TRUE(pools);
  auto shared = std::make_shared<const tree_chunk::DynPoolManager>(std::move(*pools));
  auto parse = [&](std::string type, std::string text) {
    auto task = runtime->spawn([&shared, type, text]() -> base::rt::Task<std::expected<ParsedFile, Error>> {
      return parse_rope_file(shared, type, "p/" + type, Rope(text));
    });
    return task.wait().value();
  };
  auto ts = parse("ts", "function f() {\n\treturn 1;\n}\n");
  ASSERT_TRUE(ts) << ts.error().message();
  EXPECT_EQ(ts->owned.file_type, "ts");
  EXPECT_EQ(*ts->owned.file_path, "p/ts");
  EXPECT_TRUE(ts->use_tabs);
  EXPECT_EQ(ts->manager, shared->get_pool("ts")->manager);
  auto chunks = ts->owned.ops->chunk(1, 100);
  ASSERT_TRUE(chunks);
  EXPECT_FALSE(chunks->empty());

  auto md = parse("md", "title\n  body\n");
  ASSERT_TRUE(md);
  EXPECT_EQ(md->manager, shared->fallback()->manager);
  EXPECT_FALSE(md->use_tabs);
  // The pool of one got its parser back each time.
  EXPECT_EQ(shared->get_pool("ts")->pool->created(), 1u);
}

}  // namespace
}  // namespace chunker
