#pragma once
// Rope: an immutable text buffer kept as a balanced tree of UTF-8 leaves,
// every node holding the byte, character, UTF-16 and line-feed totals of its
// subtree, so offsets convert in logarithmic time. Copies share the whole
// tree (one reference count); an edit copies only the path from the root to
// the leaves it touches and returns a new rope, so a long run of small edits
// costs time linear in the number of edits.
//
// Thread safety: a Rope is immutable; copies may be used from any thread.
// RopeSlice borrows its Rope: the rope must outlive every slice of it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tree_chunk/error.hpp"

namespace tree_chunk {

class RopeSlice;

class Rope {
 public:
  Rope();
  explicit Rope(std::string_view text);

  size_t len_bytes() const;
  size_t len_chars() const;
  size_t len_utf16() const;
  // Number of line feeds plus one.
  size_t len_lines() const;

  // The stored piece that holds `byte`, from `byte` to the end of that piece;
  // empty at or past the end.
  std::string_view chunk_at_byte(size_t byte) const;

  // Offset conversions; an offset past the end is an error. A UTF-16 offset
  // inside a surrogate pair maps to the start of its character.
  std::expected<size_t, Error> utf16_to_byte(size_t utf16) const;
  std::expected<size_t, Error> char_to_byte(size_t chr) const;
  std::expected<size_t, Error> byte_to_char(size_t byte) const;
  std::expected<size_t, Error> utf16_to_char(size_t utf16) const;

  // Returns a new rope with bytes [start, end) replaced by `text`. The range
  // must lie on character boundaries.
  std::expected<Rope, Error> replace(size_t start, size_t end, std::string_view text) const;

  std::string to_string() const;
  RopeSlice whole() const;

  struct Totals {
    size_t bytes = 0, chars = 0, utf16 = 0, line_feeds = 0;
  };
  struct Node;  // a leaf of text or an inner node of children

 private:
  explicit Rope(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

// Decodes one UTF-8 character at p (end e); returns its code point and sets
// len. Invalid bytes decode one at a time as U+FFFD.
char32_t decode_utf8(const char* p, const char* e, size_t& len);

// True when `c` is white space in the Unicode sense.
bool is_unicode_whitespace(char32_t c);

// A borrowed byte range of a Rope.
class RopeSlice {
 public:
  RopeSlice() = default;
  RopeSlice(const Rope* rope, size_t start, size_t end) : rope_(rope), start_(start), end_(end) {}

  size_t len_bytes() const { return end_ - start_; }
  size_t start_byte() const { return start_; }
  size_t end_byte() const { return end_; }
  const Rope* rope() const { return rope_; }

  // Sub-slice by byte offsets relative to this slice. Reversed, out-of-range
  // or mid-character ranges are errors.
  std::expected<RopeSlice, Error> slice(size_t start, size_t end) const;
  // Stored piece holding relative offset `byte`, cut to this slice.
  std::string_view chunk_at_byte(size_t byte) const;
  std::string to_string() const;

  // Calls f(char32_t) for each character in order; stops when f returns false.
  template <class F>
  void for_each_char(F&& f) const {
    size_t pos = 0;
    while (pos < len_bytes()) {
      std::string_view piece = chunk_at_byte(pos);
      const char* p = piece.data();
      const char* e = p + piece.size();
      while (p < e) {
        size_t n = 0;
        char32_t c = decode_utf8(p, e, n);
        if (!f(c)) return;
        p += n;
        pos += n;
      }
    }
  }

  bool is_whitespace() const;

 private:
  const Rope* rope_ = nullptr;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace tree_chunk
