// Greedy chunking: concrete cuts on small files and invariants on real ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "test_support.hpp"
#include "tree_chunk/render.hpp"

namespace tree_chunk {
namespace {

using test::parse_file;
using test::str;

std::vector<std::string> contents(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    std::string s;
    for (const auto& p : c.content) s += str(p);
    out.push_back(s);
  }
  return out;
}

bool only_trivia(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// Chunks are in file order, never overlap, leave out only white space
// between them, stay near the budget unless one piece is large, and carry
// context that lies before their start and after their end.
void check_invariants(const test::Parsed& file, const std::vector<Chunk>& chunks, size_t max) {
  const std::string text = file.text();
  size_t last_end = 0;
  bool first = true;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& chunk = chunks[i];
    ASSERT_FALSE(chunk.content.empty()) << "chunk " << i;
    size_t measured = 0, largest = 0;
    for (const auto& piece : chunk.content) {
      ASSERT_LE(piece.start.byte, piece.end.byte);
      if (!first) {
        ASSERT_GE(piece.start.byte, last_end) << "chunk " << i << " overlaps or is out of order";
        ASSERT_TRUE(only_trivia(std::string_view(text).substr(last_end, piece.start.byte - last_end)))
            << "chunk " << i << " skips text at " << last_end;
      }
      first = false;
      ASSERT_EQ(str(piece), text.substr(piece.start.byte, piece.end.byte - piece.start.byte));
      last_end = piece.end.byte;
      size_t len = piece.end.byte - piece.start.byte;
      largest = std::max(largest, len);
      // White space and comments are held back and not counted when they
      // are placed, so they may push a chunk past the budget.
      std::string t = str(piece);
      bool comment = t.starts_with("#") || t.starts_with("//") || t.starts_with("/*");
      if (!only_trivia(t) && !comment) measured += len;
    }
    EXPECT_TRUE(measured < max + 64 || largest * 2 >= max) << "chunk " << i << " has " << measured << " bytes";
    for (const auto& p : chunk.prefixes) EXPECT_LE(p.positioned_text.end.byte, chunk.content.front().start.byte);
    for (const auto& s : chunk.suffixes) EXPECT_GE(s.positioned_text.start.byte, chunk.content.back().end.byte);
    // The scopes open at a chunk's end are the ones open at the next
    // chunk's start: openers and closers pair up, properly nested.
    if (i + 1 < chunks.size()) {
      const auto& closers = chunk.suffixes;
      const auto& openers = chunks[i + 1].prefixes;
      ASSERT_EQ(openers.size(), closers.size()) << "chunk " << i;
      for (size_t j = 0; j < openers.size(); ++j) {
        EXPECT_LE(openers[j].positioned_text.end.byte, closers[j].positioned_text.start.byte) << "chunk " << i;
        if (j > 0) {
          EXPECT_LE(openers[j - 1].positioned_text.end.byte, openers[j].positioned_text.start.byte);
          EXPECT_LE(closers[j].positioned_text.end.byte, closers[j - 1].positioned_text.start.byte);
        }
      }
    }
  }
}

TEST(GreedyChunker, EmptyFileHasNoChunks) {
  auto file = parse_file("ts", "");
  auto chunks = file.ops->chunk(0, 100);
  ASSERT_TRUE(chunks);
  EXPECT_TRUE(chunks->empty());
}

TEST(GreedyChunker, EachAnnotatedElementEndsAChunk) {
  auto file = parse_file("ts", "function a() {}\nfunction b() {}\nconst x = 1;\nlet y = 2;\n");
  auto chunks = file.ops->chunk(0, 1000);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(contents(*chunks),
            (std::vector<std::string>{"function a() {}", "\nfunction b() {}", "\nconst x = 1;\nlet y = 2;"}));
}

TEST(GreedyChunker, LargeClassCarriesItsOpenerAndCloser) {
  std::string text = "class Big {\n";
  for (int i = 0; i < 4; ++i) text += "  m" + std::to_string(i) + "() { return " + std::to_string(i) + "; }\n";
  text += "}\n";
  auto file = parse_file("ts", text);
  auto chunks = file.ops->chunk(0, 40);
  ASSERT_TRUE(chunks);
  ASSERT_GE(chunks->size(), 3u);
  // The opener starts the first chunk; later chunks name it as a prefix.
  EXPECT_EQ(str(chunks->front().content.front()), "class Big {\n  ");
  EXPECT_TRUE(chunks->front().prefixes.empty());
  ASSERT_EQ(chunks->front().suffixes.size(), 1u);
  EXPECT_EQ(str(chunks->front().suffixes[0].positioned_text), "\n}");
  EXPECT_EQ(chunks->front().suffixes[0].leading_indicator, "// ...");
  for (size_t i = 1; i + 1 < chunks->size(); ++i) {
    ASSERT_EQ((*chunks)[i].prefixes.size(), 1u) << i;
    EXPECT_EQ(str((*chunks)[i].prefixes[0].positioned_text), "class Big {\n  ");
    EXPECT_EQ((*chunks)[i].prefixes[0].trailing_indicator, "// ...");
    EXPECT_EQ((*chunks)[i].suffixes.size(), 1u) << i;
  }
  // The chunk holding the closer lists it in neither list.
  EXPECT_EQ(str(chunks->back().content.back()), "\n}");
  EXPECT_EQ(chunks->back().prefixes.size(), 1u);
  EXPECT_TRUE(chunks->back().suffixes.empty());
  check_invariants(file, *chunks, 40);
  // The opener ends with the member's indentation, so its indicator line
  // follows a line feed; the white space before the member keeps its column.
  EXPECT_EQ(render_chunk(false, (*chunks)[1]),
            "class Big {\n  \n  // ...\n" + std::string(20, ' ') + "\n  m1() { return 1; }\n  // ...\n" +
                std::string(20, ' ') + "\n}");
}

TEST(GreedyChunker, OversizedLeafIsAChunkOfItsOwn) {
  std::string body(300, 'x');
  std::string big = "\"" + body + "\"";
  auto file = parse_file("ts", "let a = 1;\nlet s = " + big + ";\nlet b = 2;\n");
  auto chunks = file.ops->chunk(0, 100);
  ASSERT_TRUE(chunks);
  // The declaration and the string are opened; the fragment, a leaf larger
  // than the budget, goes whole into a chunk after the held-back openers,
  // and the chunk before it was emitted first.
  EXPECT_EQ(contents(*chunks), (std::vector<std::string>{"let a = 1;", "\nlet s = \"" + body, "\";\nlet b = 2;"}));
  check_invariants(file, *chunks, 100);
}

TEST(GreedyChunker, HighMinimumEmitsOnlyAfterAnnotatedElementsAndAtTheEnd) {
  auto file = parse_file("ts", "let a = 1;\nlet b = 2;\nfunction f() {}\nlet c = 3;\nlet d = 4;\n");
  auto chunks = file.ops->chunk(10000, 1000);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(contents(*chunks),
            (std::vector<std::string>{"let a = 1;\nlet b = 2;\nfunction f() {}", "\nlet c = 3;\nlet d = 4;"}));
  // Nothing fits a tiny budget, so no annotated element ends a chunk and the
  // minimum is never passed: one chunk holds everything.
  chunks = file.ops->chunk(10000, 12);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->size(), 1u);
}

TEST(GreedyChunker, CommentBeginsTheNextChunkAndTrailingCommentIsDropped) {
  auto file = parse_file("ts", "function a() {}\n// about b\nfunction b() {}\n// the end\n");
  auto chunks = file.ops->chunk(0, 1000);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(contents(*chunks), (std::vector<std::string>{"function a() {}", "\n// about b\nfunction b() {}"}));
}

// Two sibling methods in one chunk: the first closes, the second opens.
// The chunk's closers and the next chunk's openers name the second method.
TEST(GreedyChunker, ScopeClosedBeforeASiblingOpensInTheSameChunk) {
  std::string text = "class K {\n  a() {}\n  b() {\n    let x = 1;\n    let y = 2;\n  }\n}\n";
  auto file = parse_file("ts", text);
  auto chunks = file.ops->chunk(0, 36);
  ASSERT_TRUE(chunks);
  check_invariants(file, *chunks, 36);
  for (size_t i = 1; i < chunks->size(); ++i) {
    for (const auto& p : (*chunks)[i].prefixes) {
      EXPECT_NE(str(p.positioned_text), "a() {") << "chunk " << i << " names a closed scope";
    }
  }
}

TEST(GreedyChunker, PythonMethodsAreNotAnnotated) {
  auto file = parse_file("py", "class A:\n    def f(self):\n        pass\n\n    def g(self):\n        pass\n\n"
                               "def top():\n    pass\n");
  auto chunks = file.ops->chunk(0, 1000);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(contents(*chunks),
            (std::vector<std::string>{
                "class A:\n    def f(self):\n        pass\n\n    def g(self):\n        pass",
                "\n\ndef top():\n    pass"}));
}

TEST(GreedyChunker, InvariantsOnFixtures) {
  const std::pair<const char*, const char*> files[] = {
      {"ts", "sample.ts"}, {"tsx", "sample.tsx"}, {"js", "sample.js"}, {"py", "sample.py"},
      {"rs", "sample.rs"}, {"c", "sample.c"},     {"cpp", "sample.cpp"}, {"java", "Sample.java"},
      {"go", "sample.go"}, {"md", "sample.py"},
  };
  for (const auto& [type, name] : files) {
    auto file = parse_file(type, test::read_file(test::fixture_dir() + "/" + name));
    ASSERT_TRUE(file.ops) << name;
    for (size_t max : {20, 60, 200, 5000}) {
      SCOPED_TRACE(std::string(name) + " max " + std::to_string(max));
      auto chunks = file.ops->chunk(0, max);
      ASSERT_TRUE(chunks);
      check_invariants(file, *chunks, max);
    }
  }
}

// Real files from this machine: npm packages (JavaScript, TypeScript
// declarations) and Python's standard library.
TEST(GreedyChunker, InvariantsOnRealFiles) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> files;
  const std::string nm = std::string(DORVIL_SOURCE_DIR) + "/node_modules";
  for (const char* rel : {"/node-gyp-build/node-gyp-build.js", "/tree-sitter/index.js", "/tree-sitter/tree-sitter.d.ts",
                          "/node-addon-api/tools/conversion.js"}) {
    if (fs::exists(nm + rel)) files.emplace_back(nm + rel, fs::path(rel).extension().string().substr(1));
  }
  for (const char* py : {"/usr/lib/python3.11/textwrap.py", "/usr/lib/python3.11/dataclasses.py"}) {
    if (fs::exists(py)) files.emplace_back(py, "py");
  }
  for (const char* h : {"/usr/include/stdio.h", "/usr/include/zlib.h"}) {
    if (fs::exists(h)) files.emplace_back(h, "h");
  }
  ASSERT_GE(files.size(), 3u);
  for (const auto& [path, type] : files) {
    auto file = parse_file(type, test::read_file(path));
    ASSERT_TRUE(file.ops) << path;
    for (size_t max : {300, 1500}) {
      SCOPED_TRACE(path + " max " + std::to_string(max));
      auto chunks = file.ops->chunk(max / 4, max);
      ASSERT_TRUE(chunks);
      EXPECT_FALSE(chunks->empty());
      check_invariants(file, *chunks, max);
    }
  }
}

// Every C, Python, JavaScript and TypeScript file under $TREE_CHUNK_CORPUS
// (for example a kernel subsystem); skipped when the variable is not set.
TEST(GreedyChunker, InvariantsOnACorpus) {
  namespace fs = std::filesystem;
  const char* root = std::getenv("TREE_CHUNK_CORPUS");
  if (root == nullptr) GTEST_SKIP() << "TREE_CHUNK_CORPUS is not set";
  size_t checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string ext = entry.path().extension().string();
    if (ext != ".c" && ext != ".h" && ext != ".py" && ext != ".js" && ext != ".ts") continue;
    auto file = parse_file(ext.substr(1), test::read_file(entry.path().string()));
    ASSERT_TRUE(file.ops) << entry.path();
    SCOPED_TRACE(entry.path().string());
    auto chunks = file.ops->chunk(500, 2000);
    ASSERT_TRUE(chunks);
    check_invariants(file, *chunks, 2000);
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace tree_chunk
