#include "tree_chunk/rope.hpp"

#include <algorithm>

namespace tree_chunk {
namespace {

constexpr size_t kLeafTarget = 2048;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

std::shared_ptr<const Rope::Leaf> make_leaf(std::string text) {
  auto leaf = std::make_shared<Rope::Leaf>();
  const char* p = text.data();
  const char* e = p + text.size();
  while (p < e) {
    size_t n = 0;
    char32_t c = decode_utf8(p, e, n);
    leaf->chars += 1;
    leaf->utf16 += c >= 0x10000 ? 2 : 1;
    if (c == U'\n') leaf->line_feeds += 1;
    p += n;
  }
  leaf->text = std::move(text);
  return leaf;
}

// Cuts text into leaves of about kLeafTarget bytes, never inside a character.
void append_leaves(std::string_view text, std::vector<std::shared_ptr<const Rope::Leaf>>& out) {
  while (!text.empty()) {
    size_t cut = std::min(text.size(), kLeafTarget);
    while (cut < text.size() && cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
    if (cut == 0) cut = std::min(text.size(), kLeafTarget);
    out.push_back(make_leaf(std::string(text.substr(0, cut))));
    text.remove_prefix(cut);
  }
}

std::shared_ptr<const Rope::Index> index_of(std::vector<std::shared_ptr<const Rope::Leaf>> leaves) {
  auto index = std::make_shared<Rope::Index>();
  index->leaves = std::move(leaves);
  index->before.reserve(index->leaves.size() + 1);
  Rope::Totals t;
  for (const auto& leaf : index->leaves) {
    index->before.push_back(t);
    t.bytes += leaf->text.size();
    t.chars += leaf->chars;
    t.utf16 += leaf->utf16;
    t.line_feeds += leaf->line_feeds;
  }
  index->before.push_back(t);
  return index;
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

Rope::Rope() : index_(index_of({})) {}

Rope::Rope(std::string_view text) {
  std::vector<std::shared_ptr<const Leaf>> leaves;
  leaves.reserve(text.size() / kLeafTarget + 1);
  append_leaves(text, leaves);
  index_ = index_of(std::move(leaves));
}

size_t Rope::len_bytes() const { return index_->before.back().bytes; }
size_t Rope::len_chars() const { return index_->before.back().chars; }
size_t Rope::len_utf16() const { return index_->before.back().utf16; }
size_t Rope::len_lines() const { return index_->before.back().line_feeds + 1; }

size_t Rope::leaf_for_byte(size_t byte) const {
  const auto& before = index_->before;
  // Last leaf whose start is <= byte.
  auto it = std::upper_bound(before.begin(), before.end() - 1, byte,
                             [](size_t b, const Totals& t) { return b < t.bytes; });
  return static_cast<size_t>(it - before.begin()) - 1;
}

std::string_view Rope::chunk_at_byte(size_t byte) const {
  if (byte >= len_bytes()) return {};
  size_t i = leaf_for_byte(byte);
  std::string_view leaf = index_->leaves[i]->text;
  return leaf.substr(byte - index_->before[i].bytes);
}

namespace {

// Walks characters from the start of the leaf that holds a position given in
// some unit; returns the byte offset of the first character at which the
// running count of that unit would pass `target`.
template <class UnitOf, class BeforeOf>
size_t locate(const Rope::Index& index, size_t target, UnitOf unit_of, BeforeOf before_of) {
  const auto& before = index.before;
  auto it = std::upper_bound(before.begin(), before.end() - 1, target,
                             [&](size_t v, const Rope::Totals& t) { return v < before_of(t); });
  size_t i = static_cast<size_t>(it - before.begin()) - 1;
  if (i >= index.leaves.size()) return before.back().bytes;
  size_t count = before_of(before[i]);
  size_t byte = before[i].bytes;
  const std::string& text = index.leaves[i]->text;
  const char* p = text.data();
  const char* e = p + text.size();
  while (p < e) {
    size_t n = 0;
    char32_t c = decode_utf8(p, e, n);
    size_t w = unit_of(c);
    if (count + w > target) return byte;
    count += w;
    byte += n;
    p += n;
  }
  return byte;
}

}  // namespace

std::expected<size_t, Error> Rope::utf16_to_byte(size_t utf16) const {
  if (utf16 > len_utf16()) return std::unexpected(out_of_range("UTF-16 offset", utf16, len_utf16()));
  return locate(*index_, utf16, [](char32_t c) -> size_t { return c >= 0x10000 ? 2 : 1; },
                [](const Totals& t) { return t.utf16; });
}

std::expected<size_t, Error> Rope::char_to_byte(size_t chr) const {
  if (chr > len_chars()) return std::unexpected(out_of_range("character index", chr, len_chars()));
  return locate(*index_, chr, [](char32_t) -> size_t { return 1; },
                [](const Totals& t) { return t.chars; });
}

std::expected<size_t, Error> Rope::byte_to_char(size_t byte) const {
  if (byte > len_bytes()) return std::unexpected(out_of_range("byte offset", byte, len_bytes()));
  if (byte == len_bytes()) return len_chars();
  size_t i = leaf_for_byte(byte);
  size_t chars = index_->before[i].chars;
  const std::string& text = index_->leaves[i]->text;
  size_t local = byte - index_->before[i].bytes;
  const char* p = text.data();
  const char* e = p + local;
  while (p < e) {
    size_t n = 0;
    decode_utf8(p, text.data() + text.size(), n);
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
  const auto& leaves = index_->leaves;
  std::vector<std::shared_ptr<const Leaf>> out;
  out.reserve(leaves.size() + text.size() / kLeafTarget + 2);
  size_t first = leaves.empty() ? 0 : leaf_for_byte(std::min(start, len - (len ? 1 : 0)));
  if (start == len) first = leaves.size();
  size_t last = end >= len ? leaves.size() : leaf_for_byte(end) + 1;  // exclusive
  if (last < first) last = first;
  for (size_t i = 0; i < first; ++i) out.push_back(leaves[i]);
  size_t region_start = first < leaves.size() ? index_->before[first].bytes : len;
  std::string middle;
  // The touched leaves are rebuilt: their text before `start`, the new
  // text, their text after `end`.
  for (size_t i = first; i < last; ++i) middle += leaves[i]->text;
  std::string rebuilt = middle.substr(0, start - region_start);
  rebuilt.append(text);
  rebuilt.append(middle, end - region_start);
  append_leaves(rebuilt, out);
  for (size_t i = last; i < leaves.size(); ++i) out.push_back(leaves[i]);
  return Rope(index_of(std::move(out)));
}

std::string Rope::to_string() const {
  std::string s;
  s.reserve(len_bytes());
  for (const auto& leaf : index_->leaves) s += leaf->text;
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
