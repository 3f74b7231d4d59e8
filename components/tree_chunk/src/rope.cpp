#include "tree_chunk/rope.hpp"

#include <algorithm>
#include <vector>

namespace tree_chunk {

// A leaf holds text and no children; an inner node holds one or more
// children, all of the same height, and no text. Nodes never change once
// made, so any number of ropes may share them.
struct Rope::Node {
  Totals totals;
  std::string text;
  std::vector<std::shared_ptr<const Node>> children;
  bool is_leaf() const { return children.empty(); }
};

namespace {

using Node = Rope::Node;
using NodePtr = std::shared_ptr<const Node>;
using Totals = Rope::Totals;

// A leaf holds at most kLeafMax bytes; one cut from a longer text holds at
// least about half that, and edits merge leaves that shrink below it, so the
// number of leaves stays proportional to the text's length whatever the
// history of edits.
constexpr size_t kLeafMax = 1024;
// An inner node holds at most kMaxChildren children; below half, it merges
// with a neighbour after an edit when the two fit in one.
constexpr size_t kMaxChildren = 16;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

void add(Totals& sum, const Totals& t) {
  sum.bytes += t.bytes;
  sum.chars += t.chars;
  sum.utf16 += t.utf16;
  sum.line_feeds += t.line_feeds;
}

void subtract(Totals& sum, const Totals& t) {
  sum.bytes -= t.bytes;
  sum.chars -= t.chars;
  sum.utf16 -= t.utf16;
  sum.line_feeds -= t.line_feeds;
}

Totals count(std::string_view text) {
  Totals t;
  t.bytes = text.size();
  const char* p = text.data();
  const char* e = p + text.size();
  while (p < e) {
    auto b = static_cast<unsigned char>(*p);
    t.chars += 1;
    if (b < 0x80) {
      t.utf16 += 1;
      t.line_feeds += b == '\n';
      ++p;
      continue;
    }
    size_t n = 0;
    t.utf16 += decode_utf8(p, e, n) >= 0x10000 ? 2 : 1;
    p += n;
  }
  return t;
}

NodePtr make_leaf(std::string text, const Totals& totals) {
  auto leaf = std::make_shared<Node>();
  leaf->totals = totals;
  leaf->text = std::move(text);
  return leaf;
}

NodePtr make_leaf(std::string text) {
  Totals totals = count(text);
  return make_leaf(std::move(text), totals);
}

NodePtr make_inner(std::vector<NodePtr> children) {
  auto inner = std::make_shared<Node>();
  for (const auto& child : children) add(inner->totals, child->totals);
  inner->children = std::move(children);
  return inner;
}

// The last character start at or up to three bytes before `cut`; `cut`
// itself when there is none (invalid UTF-8), so a cut always makes progress.
size_t character_start_at_or_before(std::string_view text, size_t cut) {
  for (size_t back = 0; back < 4 && back < cut; ++back) {
    if (!is_continuation(static_cast<unsigned char>(text[cut - back]))) return cut - back;
  }
  return cut;
}

// Cuts text into leaves of equal size as near as characters allow, none
// larger than kLeafMax.
void append_leaves(std::string_view text, std::vector<NodePtr>& out) {
  while (!text.empty()) {
    size_t pieces = (text.size() + kLeafMax - 1) / kLeafMax;
    size_t cut = pieces == 1 ? text.size() : character_start_at_or_before(text, (text.size() + pieces - 1) / pieces);
    out.push_back(make_leaf(std::string(text.substr(0, cut))));
    text.remove_prefix(cut);
  }
}

// Parents for nodes of one height, as evenly filled as the count allows.
std::vector<NodePtr> group(std::vector<NodePtr> nodes) {
  if (nodes.size() <= kMaxChildren) return {make_inner(std::move(nodes))};
  size_t parents = (nodes.size() + kMaxChildren - 1) / kMaxChildren;
  std::vector<NodePtr> out;
  out.reserve(parents);
  size_t taken = 0;
  for (size_t k = 0; k < parents; ++k) {
    size_t take = (nodes.size() - taken + (parents - k) - 1) / (parents - k);
    out.push_back(make_inner({nodes.begin() + static_cast<ptrdiff_t>(taken),
                              nodes.begin() + static_cast<ptrdiff_t>(taken + take)}));
    taken += take;
  }
  return out;
}

// The root over nodes of one height: grouped until one remains, then
// descended past inner nodes with a single child.
NodePtr build_tree(std::vector<NodePtr> nodes) {
  if (nodes.empty()) return make_leaf({});
  while (nodes.size() > 1) nodes = group(std::move(nodes));
  NodePtr root = std::move(nodes.front());
  while (!root->is_leaf() && root->children.size() == 1) root = root->children.front();
  return root;
}

bool is_small(const Node& node) {
  return node.is_leaf() ? node.text.size() < kLeafMax / 2 : node.children.size() < kMaxChildren / 2;
}

bool fit_in_one(const Node& a, const Node& b) {
  return a.is_leaf() ? a.text.size() + b.text.size() <= kLeafMax
                     : a.children.size() + b.children.size() <= kMaxChildren;
}

NodePtr merge(const Node& a, const Node& b) {
  if (a.is_leaf()) return make_leaf(a.text + b.text);
  std::vector<NodePtr> children = a.children;
  children.insert(children.end(), b.children.begin(), b.children.end());
  return make_inner(std::move(children));
}

// Merges neighbours among nodes[from, to) where one is small and both fit in
// one node.
void merge_small_neighbours(std::vector<NodePtr>& nodes, size_t from, size_t to) {
  to = std::min(to, nodes.size());
  size_t i = from;
  while (i + 1 < to) {
    if ((is_small(*nodes[i]) || is_small(*nodes[i + 1])) && fit_in_one(*nodes[i], *nodes[i + 1])) {
      nodes[i] = merge(*nodes[i], *nodes[i + 1]);
      nodes.erase(nodes.begin() + static_cast<ptrdiff_t>(i) + 1);
      --to;
    } else {
      ++i;
    }
  }
}

// Replaces bytes [start, end) of the subtree at `node` (which must lie on
// character boundaries) with `text`. Returns the nodes, of the same height
// as `node`, that stand in its place: none when it is left empty, several
// when it grew past what one node holds. Only the nodes on the way to the
// edited leaves are copied.
std::vector<NodePtr> edit(const Node& node, size_t start, size_t end, std::string_view text) {
  std::vector<NodePtr> out;
  if (node.is_leaf()) {
    std::string edited;
    edited.reserve(node.text.size() - (end - start) + text.size());
    edited.append(node.text, 0, start).append(text).append(node.text, end);
    if (edited.empty()) return out;
    // The range lies on character boundaries, so unless the new text opens
    // with a stray continuation byte no character is decoded across its
    // ends: the totals change by what was removed and what was inserted.
    if (edited.size() <= kLeafMax && (text.empty() || !is_continuation(static_cast<unsigned char>(text[0])))) {
      Totals totals = node.totals;
      subtract(totals, count(std::string_view(node.text).substr(start, end - start)));
      add(totals, count(text));
      out.push_back(make_leaf(std::move(edited), totals));
    } else {
      append_leaves(edited, out);
    }
    return out;
  }
  const auto& kids = node.children;
  // The first child reaching `start`, then the first from there reaching `end`.
  size_t i = 0, before_i = 0;
  while (i + 1 < kids.size() && before_i + kids[i]->totals.bytes < start) before_i += kids[i++]->totals.bytes;
  size_t j = i, before_j = before_i;
  while (j + 1 < kids.size() && before_j + kids[j]->totals.bytes < end) before_j += kids[j++]->totals.bytes;
  out.reserve(kids.size() + 4);
  out.insert(out.end(), kids.begin(), kids.begin() + static_cast<ptrdiff_t>(i));
  size_t edited_from = out.size();
  auto take = [&out](std::vector<NodePtr> nodes) {
    for (auto& n : nodes) out.push_back(std::move(n));
  };
  if (i == j) {
    take(edit(*kids[i], start - before_i, end - before_i, text));
  } else {
    take(edit(*kids[i], start - before_i, kids[i]->totals.bytes, text));
    take(edit(*kids[j], 0, end - before_j, {}));
  }
  size_t edited_to = out.size();
  out.insert(out.end(), kids.begin() + static_cast<ptrdiff_t>(j) + 1, kids.end());
  merge_small_neighbours(out, edited_from == 0 ? 0 : edited_from - 1, edited_to + 1);
  if (out.empty()) return out;
  return group(std::move(out));
}

// The leaf holding `target` counted in the unit `Unit` of Totals, with the
// totals of everything before it. A target on the boundary of two leaves
// lies in the second; the end of the text lies in the last leaf.
template <size_t Totals::*Unit>
const Node& find_leaf(const Node& root, size_t target, Totals& before) {
  const Node* node = &root;
  while (!node->is_leaf()) {
    const auto& kids = node->children;
    size_t i = 0;
    while (i + 1 < kids.size() && before.*Unit + kids[i]->totals.*Unit <= target) add(before, kids[i++]->totals);
    node = kids[i].get();
  }
  return *node;
}

// The byte offset of the first character at which the running count of the
// unit `Unit` (a character of more than one byte weighs `weight`) would pass
// `target`.
template <size_t Totals::*Unit, class Weight>
size_t locate(const Node& root, size_t target, Weight weight) {
  Totals before;
  const Node& leaf = find_leaf<Unit>(root, target, before);
  size_t count = before.*Unit;
  // A leaf of single-byte characters only counts one unit per byte.
  if (leaf.totals.*Unit == leaf.totals.bytes) return before.bytes + std::min(target - count, leaf.totals.bytes);
  size_t byte = before.bytes;
  const char* p = leaf.text.data();
  const char* e = p + leaf.text.size();
  while (p < e) {
    size_t n = 1;
    size_t w = static_cast<unsigned char>(*p) < 0x80 ? 1 : weight(decode_utf8(p, e, n));
    if (count + w > target) return byte;
    count += w;
    byte += n;
    p += n;
  }
  return byte;
}

void append_text(const Node& node, std::string& out) {
  if (node.is_leaf()) {
    out += node.text;
    return;
  }
  for (const auto& child : node.children) append_text(*child, out);
}

Error out_of_range(const char* what, size_t value, size_t len) {
  return Error(std::string(what) + " " + std::to_string(value) + " is out of range (length " +
               std::to_string(len) + ")");
}

}  // namespace

char32_t decode_utf8(const char* p, const char* e, size_t& len) {
  auto b0 = static_cast<unsigned char>(p[0]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  int need = 0;
  char32_t c = 0;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    c = b0 & 0x07;
  } else {
    len = 1;
    return 0xFFFD;
  }
  if (e - p <= need) {
    len = 1;
    return 0xFFFD;
  }
  for (int i = 1; i <= need; ++i) {
    auto b = static_cast<unsigned char>(p[i]);
    if (!is_continuation(b)) {
      len = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  len = static_cast<size_t>(need) + 1;
  return c;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

Rope::Rope() : root_(make_leaf({})) {}

Rope::Rope(std::string_view text) {
  std::vector<NodePtr> leaves;
  leaves.reserve(text.size() / (kLeafMax / 2) + 1);
  append_leaves(text, leaves);
  root_ = build_tree(std::move(leaves));
}

size_t Rope::len_bytes() const { return root_->totals.bytes; }
size_t Rope::len_chars() const { return root_->totals.chars; }
size_t Rope::len_utf16() const { return root_->totals.utf16; }
size_t Rope::len_lines() const { return root_->totals.line_feeds + 1; }

std::string_view Rope::chunk_at_byte(size_t byte) const {
  if (byte >= len_bytes()) return {};
  Totals before;
  const Node& leaf = find_leaf<&Totals::bytes>(*root_, byte, before);
  return std::string_view(leaf.text).substr(byte - before.bytes);
}

std::expected<size_t, Error> Rope::utf16_to_byte(size_t utf16) const {
  if (utf16 > len_utf16()) return std::unexpected(out_of_range("UTF-16 offset", utf16, len_utf16()));
  return locate<&Totals::utf16>(*root_, utf16, [](char32_t c) -> size_t { return c >= 0x10000 ? 2 : 1; });
}

std::expected<size_t, Error> Rope::char_to_byte(size_t chr) const {
  if (chr > len_chars()) return std::unexpected(out_of_range("character index", chr, len_chars()));
  return locate<&Totals::chars>(*root_, chr, [](char32_t) -> size_t { return 1; });
}

std::expected<size_t, Error> Rope::byte_to_char(size_t byte) const {
  if (byte > len_bytes()) return std::unexpected(out_of_range("byte offset", byte, len_bytes()));
  if (byte == len_bytes()) return len_chars();
  Totals before;
  const Node& leaf = find_leaf<&Totals::bytes>(*root_, byte, before);
  size_t local = byte - before.bytes;
  if (leaf.totals.chars == leaf.totals.bytes) return before.chars + local;
  size_t chars = before.chars;
  const char* p = leaf.text.data();
  const char* e = p + local;
  while (p < e) {
    size_t n = 0;
    decode_utf8(p, leaf.text.data() + leaf.text.size(), n);
    p += n;
    if (p <= e) ++chars;
  }
  return chars;
}

std::expected<size_t, Error> Rope::utf16_to_char(size_t utf16) const {
  auto byte = utf16_to_byte(utf16);
  if (!byte) return std::unexpected(byte.error());
  return byte_to_char(*byte);
}

std::expected<Rope, Error> Rope::replace(size_t start, size_t end, std::string_view text) const {
  const size_t len = len_bytes();
  if (start > end || end > len) {
    return std::unexpected(Error("range " + std::to_string(start) + ".." + std::to_string(end) +
                                 " is out of range (length " + std::to_string(len) + ")"));
  }
  auto at_boundary = [&](size_t b) {
    if (b == len) return true;
    return !is_continuation(static_cast<unsigned char>(chunk_at_byte(b)[0]));
  };
  if (!at_boundary(start) || !at_boundary(end)) {
    return std::unexpected(Error("range is not on character boundaries"));
  }
  return Rope(build_tree(edit(*root_, start, end, text)));
}

std::string Rope::to_string() const {
  std::string s;
  s.reserve(len_bytes());
  append_text(*root_, s);
  return s;
}

RopeSlice Rope::whole() const { return RopeSlice(this, 0, len_bytes()); }

std::expected<RopeSlice, Error> RopeSlice::slice(size_t start, size_t end) const {
  if (start > end || end > len_bytes()) {
    return std::unexpected(Error("slice " + std::to_string(start) + ".." + std::to_string(end) +
                                 " is out of range (length " + std::to_string(len_bytes()) + ")"));
  }
  auto on_boundary = [&](size_t rel) {
    if (rel == len_bytes()) return true;
    std::string_view piece = chunk_at_byte(rel);
    return piece.empty() || !is_continuation(static_cast<unsigned char>(piece[0]));
  };
  if (!on_boundary(start) || !on_boundary(end)) {
    return std::unexpected(Error("slice " + std::to_string(start) + ".." + std::to_string(end) +
                                 " is not on character boundaries"));
  }
  return RopeSlice(rope_, start_ + start, start_ + end);
}

std::string_view RopeSlice::chunk_at_byte(size_t byte) const {
  if (rope_ == nullptr || byte >= len_bytes()) return {};
  std::string_view piece = rope_->chunk_at_byte(start_ + byte);
  return piece.substr(0, std::min(piece.size(), len_bytes() - byte));
}

std::string RopeSlice::to_string() const {
  std::string s;
  s.reserve(len_bytes());
  size_t pos = 0;
  while (pos < len_bytes()) {
    std::string_view piece = chunk_at_byte(pos);
    s += piece;
    pos += piece.size();
  }
  return s;
}

bool RopeSlice::is_whitespace() const {
  bool all = true;
  for_each_char([&](char32_t c) {
    all = is_unicode_whitespace(c);
    return all;
  });
  return all;
}

}  // namespace tree_chunk
