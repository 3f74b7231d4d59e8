// Tree shapes of the indentlang grammar, run on the real tree-sitter runtime.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_support.hpp"
#include "tree_chunk/indentlang.h"

namespace tree_chunk {
namespace {

using test::parse;
using test::ranges;
using test::sexp;

struct ShapeCase {
  const char* name;
  const char* text;
  const char* expected;
};

TEST(Indentlang, TreeShapes) {
  const ShapeCase cases[] = {
      {"empty file", "", "source_file[0-0]"},
      {"one letter, no line feed", "a", "source_file[0-1](block[0-1])"},
      {"two siblings", "a\nb\n", "source_file[0-4](block[0-2] block[2-4])"},
      {"nested child", "a\n  b\n", "source_file[0-6](block[0-6](block[4-6]))"},
      // The first line's indentation is plain text: nothing is on the stack yet.
      {"first line never nests", "  a\nb\n", "source_file[0-6](block[0-4] block[4-6])"},
      // A later sibling at the same width keeps its indentation in its text.
      {"later siblings start at column 0", "a\n  b\n  c\n",
       "source_file[0-10](block[0-10](block[4-6] block[6-10]))"},
      {"dedent back to zero", "a\n  b\nc\n", "source_file[0-8](block[0-6](block[4-6]) block[6-8])"},
      // Dedenting to a width between two levels pops one level only.
      {"dedent to a non-zero width", "a\n  b\n      c\n    d\n",
       "source_file[0-20](block[0-20](block[4-18](block[12-14]) block[18-20]))"},
      {"three levels closed at end of input", "a\n b\n  c\n   d",
       "source_file[0-13](block[0-13](block[3-13](block[7-13](block[12-13]))))"},
      // An empty line is a block of its own with empty text.
      {"blank line", "a\n\nb\n", "source_file[0-5](block[0-2] block[2-3] block[3-5])"},
      {"blank line before indented line", "a\n\n  b\n",
       "source_file[0-7](block[0-2] block[2-7](block[5-7]))"},
      // A tab counts as four columns.
      {"tab width", "a\n  b\n\tc\n    d\n",
       "source_file[0-15](block[0-15](block[4-15](block[7-9] block[9-15])))"},
      {"whitespace-only line opens a level", "a\n  \nb\n", "source_file[0-7](block[0-5](block[4-5]) block[5-7])"},
  };
  for (const auto& c : cases) {
    auto tree = parse(tree_sitter_indentlang(), c.text);
    ASSERT_NE(tree.tree, nullptr) << c.name;
    EXPECT_EQ(ranges(tree.root()), c.expected) << c.name << "\n" << sexp(tree.root());
    EXPECT_FALSE(ts_node_has_error(tree.root())) << c.name;
  }
}

TEST(Indentlang, FieldsAreNamed) {
  const TSLanguage* lang = tree_sitter_indentlang();
  EXPECT_EQ(ts_language_field_id_for_name(lang, "children", 8), 1);
  EXPECT_EQ(ts_language_field_id_for_name(lang, "line", 4), 2);
  EXPECT_EQ(ts_language_abi_version(lang), 14u);
  auto tree = parse(lang, "a\n  b\n  c\n");
  TSNode block = ts_node_named_child(tree.root(), 0);
  TSNode child = ts_node_child_by_field_name(block, "children", 8);
  ASSERT_FALSE(ts_node_is_null(child));
  EXPECT_EQ(ts_node_start_byte(child), 4u);
}

TEST(Indentlang, ScannerStateRoundTrip) {
  void* scanner = tree_sitter_indentlang_external_scanner_create();
  char buffer[2048];
  // A new scanner holds one entry, 0.
  EXPECT_EQ(tree_sitter_indentlang_external_scanner_serialize(scanner, buffer), 4u);

  // 257 entries serialize to nothing; restoring that leaves the stack empty.
  std::vector<uint32_t> widths(257);
  for (uint32_t i = 0; i < widths.size(); ++i) widths[i] = i;
  tree_sitter_indentlang_external_scanner_deserialize(scanner, reinterpret_cast<const char*>(widths.data()), 256 * 4);
  EXPECT_EQ(tree_sitter_indentlang_external_scanner_serialize(scanner, buffer), 1024u);
  uint32_t one_more = 999;
  std::vector<char> big(257 * 4);
  std::memcpy(big.data(), widths.data(), 256 * 4);
  std::memcpy(big.data() + 256 * 4, &one_more, 4);
  tree_sitter_indentlang_external_scanner_deserialize(scanner, big.data(), static_cast<unsigned>(big.size()));
  EXPECT_EQ(tree_sitter_indentlang_external_scanner_serialize(scanner, buffer), 0u);
  tree_sitter_indentlang_external_scanner_deserialize(scanner, buffer, 0);
  EXPECT_EQ(tree_sitter_indentlang_external_scanner_serialize(scanner, buffer), 0u);

  // Six bytes restore one entry; the last two are ignored.
  const char six[6] = {7, 0, 0, 0, 1, 2};
  tree_sitter_indentlang_external_scanner_deserialize(scanner, six, 6);
  ASSERT_EQ(tree_sitter_indentlang_external_scanner_serialize(scanner, buffer), 4u);
  uint32_t first = 0;
  std::memcpy(&first, buffer, 4);
  EXPECT_EQ(first, 7u);
  tree_sitter_indentlang_external_scanner_destroy(scanner);
}

TEST(Indentlang, DeepNestingParses) {
  // The scanner keeps up to 256 levels across tokens.
  std::string text;
  for (int i = 0; i < 250; ++i) text += std::string(static_cast<size_t>(i), ' ') + "x\n";
  auto tree = parse(tree_sitter_indentlang(), text);
  ASSERT_NE(tree.tree, nullptr);
  EXPECT_FALSE(ts_node_has_error(tree.root()));
  EXPECT_EQ(ts_node_end_byte(tree.root()), text.size());
}

}  // namespace
}  // namespace tree_chunk
