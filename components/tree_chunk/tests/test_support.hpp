/*
 * Turns source text into syntax trees for the tests along two paths, and renders nodes as strings
 * that can be compared. One path calls tree-sitter directly with a given grammar and returns an
 * owned tree, whose nodes are valid only while it lives. The other borrows a pooled parser by file
 * type and keeps the rope, manager and resulting ops together.
 */
#pragma once
// Helpers shared by the tree_chunk tests: parsing a text with a grammar and
// printing node ranges.
#include <tree_sitter/api.h>

#include <memory>
#include <string>

#include "tree_chunk/file_tree.hpp"
#include "tree_chunk/language_chunkers.hpp"
#include "tree_chunk/rope.hpp"

namespace tree_chunk::test {

// Declaring the move constructor rules out copying, so one object at a time deletes the tree; the
// moved-from one holds null.
struct OwnedTree {
  TSTree* tree = nullptr;
  OwnedTree() = default;
  explicit OwnedTree(TSTree* t) : tree(t) {}
  OwnedTree(OwnedTree&& o) noexcept : tree(o.tree) { o.tree = nullptr; }
  ~OwnedTree() {
    if (tree) ts_tree_delete(tree);
  }
  TSNode root() const { return ts_tree_root_node(tree); }
};

inline OwnedTree parse(const TSLanguage* language, const std::string& text) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, language);
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
  ts_parser_delete(parser);
  return OwnedTree(tree);
}

inline std::string sexp(TSNode node) {
  char* s = ts_node_string(node);
  std::string out(s);
  free(s);
  return out;
}

// "kind[start-end]" with nested children, for pinning byte ranges.
inline std::string ranges(TSNode node) {
  std::string out = std::string(ts_node_type(node)) + "[" + std::to_string(ts_node_start_byte(node)) + "-" +
                    std::to_string(ts_node_end_byte(node)) + "]";
  // Only named children are visited, so operators and punctuation show up as gaps: a node over
  // `a+b` prints like `kind[0-3](x[0-1] y[2-3])`.
  uint32_t n = ts_node_named_child_count(node);
  if (n > 0) {
    out += "(";
    for (uint32_t i = 0; i < n; ++i) {
      if (i) out += " ";
      out += ranges(ts_node_named_child(node, i));
    }
    out += ")";
  }
  return out;
}

inline std::string read_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string s;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

inline std::string fixture_dir() { return std::string(DORVIL_SOURCE_DIR) + "/components/tree_chunk/testdata"; }

}  // namespace tree_chunk::test

#include "tree_chunk/router.hpp"

namespace tree_chunk::test {

// A file parsed through the router's pools, with its rope kept in place.
struct Parsed {
  // Members are destroyed in reverse order: `ops` first, then `manager`, and the rope last.
  std::unique_ptr<Rope> rope;
  std::shared_ptr<const ParserManager> manager;
  std::unique_ptr<FileTreeOps> ops;
  std::string text() const { return rope->to_string(); }
};

inline const DynPoolManager& pools() {
  static const DynPoolManager manager = *DynPoolManager::create(2);
  return manager;
}

inline Parsed parse_file(const std::string& file_type, const std::string& text) {
  Parsed p;
  p.rope = std::make_unique<Rope>(text);
  auto borrowed = pools().get_parser(file_type);
  // An unknown type gives a result with only the rope set. A failed parse also leaves `ops` null,
  // so test it before use.
  if (!borrowed) return p;
  p.manager = borrowed->manager;
  auto ops = p.manager->manager->parse_file(borrowed->lease.parser(), "file." + file_type, p.rope->whole());
  if (ops) p.ops = std::move(*ops);
  return p;
}

inline std::string str(const PositionedText& t) { return t.text.to_string(); }

}  // namespace tree_chunk::test
