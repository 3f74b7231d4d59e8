// Line buffer, chunk rendering and indentation detection.
#include <gtest/gtest.h>

#include "tree_chunk/render.hpp"

namespace tree_chunk {
namespace {

// Builds positioned texts over one rope of file text.
struct Doc {
  Rope rope;
  explicit Doc(std::string text) : rope(std::move(text)) {}
  PositionedText at(size_t byte, size_t len, size_t line, size_t column, size_t end_line, size_t end_column) const {
    return PositionedText{{byte, line, column}, {byte + len, end_line, end_column}, *rope.whole().slice(byte, byte + len)};
  }
};

TEST(Render, PiecesGoToTheirLinesAndColumns) {
  Doc doc("0\n1\n2\n    four\nab    cd");
  Chunk chunk;
  chunk.content.push_back(doc.at(10, 4, 3, 4, 3, 8));
  EXPECT_EQ(render_chunk(false, chunk), "\n    four");
  EXPECT_EQ(render_chunk(true, chunk), "\n\t\t\t\tfour");

  // Same line: the gap from column 2 to 6 is padded.
  Chunk joined;
  joined.content.push_back(doc.at(15, 2, 4, 0, 4, 2));
  joined.content.push_back(doc.at(21, 2, 4, 6, 4, 8));
  EXPECT_EQ(render_chunk(false, joined), "\nab    cd");
}

TEST(Render, Indicators) {
  Doc doc("class A {\n  m() {}\n}");
  Chunk chunk;
  // An opener over two lines gets its trailing indicator on a line of its own.
  chunk.prefixes.push_back(ContextElement{std::nullopt, "// ...", doc.at(0, 12, 0, 0, 1, 2)});
  chunk.content.push_back(doc.at(12, 6, 1, 2, 1, 8));
  // A closer starting on the current line gets no leading indicator line.
  chunk.suffixes.push_back(ContextElement{"// ...", std::nullopt, doc.at(18, 2, 1, 8, 2, 1)});
  EXPECT_EQ(render_chunk(false, chunk), "class A {\n  \n  // ...\n  m() {}\n}");

  Doc one("class A { m() {} }");
  Chunk single;
  single.prefixes.push_back(ContextElement{std::nullopt, "// ...", one.at(0, 10, 0, 0, 0, 10)});
  single.suffixes.push_back(ContextElement{"// ...", std::nullopt, one.at(16, 2, 0, 16, 0, 18)});
  // One-line opener and a closer on the same line: no indicator lines.
  EXPECT_EQ(render_chunk(false, single), "class A { " + std::string(6, ' ') + " }");
}

TEST(Render, Limits) {
  Doc doc("h\xC3\xA9llo");
  Chunk chunk;
  chunk.content.push_back(doc.at(0, 6, 0, 0, 0, 5));
  struct Case {
    std::optional<size_t> limit;
    std::string text;
    bool truncated;
  } cases[] = {
      {std::nullopt, "h\xC3\xA9llo", false}, {6, "h\xC3\xA9llo", false}, {100, "h\xC3\xA9llo", false},
      {2, "h", true},  // the limit falls inside the two-byte character
      {3, "h\xC3\xA9", true}, {0, "", true},
  };
  for (const auto& c : cases) {
    auto [text, truncated] = render_chunk_with_limit(false, chunk, c.limit);
    EXPECT_EQ(text, c.text) << c.limit.value_or(999);
    EXPECT_EQ(truncated, c.truncated) << c.limit.value_or(999);
  }
}

TEST(Render, VirtualLinesAndRecoveredIndentation) {
  Doc doc("  a\n");
  LineBuffer buffer(false);
  buffer.write_virtual_line(2, "// l0-l1");
  EXPECT_EQ(buffer.text(), "\n  // l0-l1");
  buffer.write_positioned_text(doc.at(2, 1, 0, 2, 0, 3));
  EXPECT_EQ(buffer.text(), "\n  // l0-l1\n  a");
  buffer.recover_indentation(6);
  EXPECT_EQ(buffer.text(), "\n  // l0-l1\n  a   ");
  EXPECT_EQ(buffer.indentation(), 6u);
}

// Padding stops at column 256: a piece of a minified line (or of a file
// whose lines end in CR only) starting further right renders without any,
// so a chunk costs its own text and no more.
TEST(Render, ColumnsBeyond256AreNotPadded) {
  std::string line(3000, 'x');
  Doc doc(line + "\n" + line);
  struct Case {
    size_t line, column;
    std::string rendered;
  } cases[] = {
      {0, 256, std::string(256, ' ') + "xx"},
      {0, 257, "xx"},
      {0, 2500, "xx"},
      {1, 256, "\n" + std::string(256, ' ') + "xx"},
      {1, 2998, "\nxx"},
  };
  for (const auto& c : cases) {
    Chunk chunk;
    size_t byte = c.line * 3001 + c.column;
    chunk.content.push_back(doc.at(byte, 2, c.line, c.column, c.line, c.column + 2));
    EXPECT_EQ(render_chunk(false, chunk), c.rendered) << c.line << ":" << c.column;
  }
  // A gap on one line far right is not padded either; the text is kept whole.
  Chunk joined;
  joined.content.push_back(doc.at(1000, 2, 0, 1000, 0, 1002));
  joined.content.push_back(doc.at(1010, 3, 0, 1010, 0, 1013));
  EXPECT_EQ(render_chunk(false, joined), "xxxxx");

  // Virtual lines and recovered indentation follow the same bound.
  LineBuffer buffer(false);
  buffer.write_positioned_text(doc.at(2000, 2, 0, 2000, 0, 2002));
  buffer.write_virtual_line(buffer.indentation(), "// ...");
  buffer.recover_indentation(4000);
  EXPECT_EQ(buffer.text(), "xx\n// ...");
  EXPECT_EQ(buffer.column(), 4000u);
  buffer.write_virtual_line(256, "//");
  EXPECT_EQ(buffer.text(), "xx\n// ...\n" + std::string(256, ' ') + "//");
}

TEST(Render, IndentationType) {
  struct Case {
    const char* text;
    bool tabs;
  } cases[] = {
      {"", false},
      {"a\n  b\n  c\n\td\n", false},
      {"a\n  b\n\tc\n", false},  // a tie gives spaces
      {"a\n\tb\n\t\tc\n", true},
      {"\tfirst line counts\nx\n", true},
      {"a\n\n\n\tafter blank lines\n", true},
      {"a\n\r\tcarriage return is ordinary\n", false},
  };
  for (const auto& c : cases) {
    Rope rope(c.text);
    EXPECT_EQ(determine_indentation_type(rope.whole()), c.tabs) << c.text;
  }
}

}  // namespace
}  // namespace tree_chunk
