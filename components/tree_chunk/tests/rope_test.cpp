// Rope offsets, edits and white-space checks.
#include <gtest/gtest.h>

#include "tree_chunk/rope.hpp"
#include "tree_chunk/types.hpp"

namespace tree_chunk {
namespace {

// a, U+00E9, U+1F600, b: UTF-16 length 5, UTF-8 length 8.
const std::string kMixed = "a\xC3\xA9\xF0\x9F\x98\x80" "b";

TEST(Rope, Utf16OffsetsMapToBytes) {
  Rope rope(kMixed);
  EXPECT_EQ(rope.len_utf16(), 5u);
  EXPECT_EQ(rope.len_bytes(), 8u);
  EXPECT_EQ(rope.len_chars(), 4u);
  const size_t expected[] = {0, 1, 3, 3, 7, 8};  // 3 lies inside the surrogate pair
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(*rope.utf16_to_byte(i), expected[i]) << i;
  EXPECT_FALSE(rope.utf16_to_byte(6));
  EXPECT_EQ(*rope.byte_to_char(7), 3u);
  EXPECT_EQ(*rope.char_to_byte(2), 3u);
  EXPECT_FALSE(Rope("").utf16_to_byte(1));
  EXPECT_EQ(*Rope("").utf16_to_byte(0), 0u);
}

TEST(Rope, LargeTextsSpanManyPiecesAndEditsShareTheRest) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + " \xC3\xA9\n";
  Rope rope(text);
  EXPECT_EQ(rope.to_string(), text);
  EXPECT_EQ(rope.len_lines(), 3001u);
  size_t pos = 0, pieces = 0;
  while (pos < rope.len_bytes()) {
    pos += rope.chunk_at_byte(pos).size();
    ++pieces;
  }
  EXPECT_GT(pieces, 1u);
  // The byte at every offset agrees with the text.
  for (size_t b = 0; b < text.size(); b += 997) EXPECT_EQ(rope.chunk_at_byte(b)[0], text[b]);

  auto edited = rope.replace(10, 20, "XYZ");
  ASSERT_TRUE(edited);
  std::string expected = text;
  expected.replace(10, 10, "XYZ");
  EXPECT_EQ(edited->to_string(), expected);
  EXPECT_EQ(rope.to_string(), text);  // the original is unchanged
  auto appended = rope.replace(text.size(), text.size(), "end");
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->to_string(), text + "end");
  auto whole = rope.replace(0, text.size(), "");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->len_bytes(), 0u);
}

// Seeded numbers and character boundaries for random edits of `plain`.
struct RandomPlace {
  uint32_t seed;
  const std::string& plain;
  size_t next(size_t bound) {
    seed = seed * 1103515245u + 12345u;
    return bound == 0 ? 0 : (seed >> 8) % bound;
  }
  // The first character start at or after byte b.
  size_t boundary(size_t b) const {
    while (b < plain.size() && (static_cast<unsigned char>(plain[b]) & 0xC0) == 0x80) ++b;
    return b;
  }
};

// Random edits against a plain string, across piece boundaries.
TEST(Rope, RandomEditsMatchAPlainString) {
  std::string plain;
  for (int i = 0; i < 800; ++i) plain += (i % 7 == 0) ? "\xC3\xA9\n" : (i % 11 == 0 ? "\xF0\x9F\x98\x80" : "abc ");
  Rope rope(plain);
  RandomPlace place{12345, plain};
  auto next = [&](size_t bound) { return place.next(bound); };
  auto boundary = [&](size_t b) { return place.boundary(b); };
  for (int step = 0; step < 300; ++step) {
    size_t a = boundary(next(plain.size() + 1));
    size_t b = boundary(std::min(plain.size(), a + next(6000)));
    std::string insert(next(5000), static_cast<char>('a' + step % 26));
    auto edited = rope.replace(a, b, insert);
    ASSERT_TRUE(edited) << step;
    plain.replace(a, b - a, insert);
    rope = *edited;
    ASSERT_EQ(rope.len_bytes(), plain.size());
  }
  EXPECT_EQ(rope.to_string(), plain);
  // UTF-16 offsets agree with a direct count.
  size_t units = 0;
  for (size_t b = 0; b < plain.size();) {
    auto c = static_cast<unsigned char>(plain[b]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (units % 97 == 0) {
      EXPECT_EQ(*rope.utf16_to_byte(units), b);
    }
    units += len == 4 ? 2 : 1;
    b += len;
  }
  EXPECT_EQ(rope.len_utf16(), units);
}

size_t piece_count(const Rope& rope) {
  size_t pos = 0, pieces = 0;
  while (pos < rope.len_bytes()) {
    pos += rope.chunk_at_byte(pos).size();
    ++pieces;
  }
  return pieces;
}

// Many one-character edits in one place (typing, a replace-all) keep the
// pieces large: an edit that left a sliver behind each time would make every
// later edit copy one more piece, and a long edit sequence cost its square.
TEST(Rope, RepeatedSmallEditsKeepPiecesLarge) {
  struct Case {
    const char* name;
    std::string start;
    size_t position;  // byte offset of every edit
    bool remove;
  } cases[] = {
      {"typing at one place", std::string(27, 'a'), 13, false},
      {"typing in a large text", std::string(270'000, 'a'), 135'000, false},
      {"deleting in a large text", std::string(270'000, 'a'), 100'000, true},
  };
  for (const auto& c : cases) {
    Rope rope(c.start);
    std::string plain = c.start;
    for (int i = 0; i < 20'000; ++i) {
      auto edited = c.remove ? rope.replace(c.position, c.position + 5, "") : rope.replace(c.position, c.position, "\xC3\xA9");
      ASSERT_TRUE(edited) << c.name;
      rope = std::move(*edited);
    }
    if (c.remove) {
      plain.erase(c.position, 100'000);
    } else {
      std::string typed;
      for (int i = 0; i < 20'000; ++i) typed += "\xC3\xA9";
      plain.insert(c.position, typed);
    }
    ASSERT_EQ(rope.to_string(), plain) << c.name;
    EXPECT_EQ(rope.len_chars(), c.remove ? plain.size() : plain.size() - 20'000) << c.name;
    EXPECT_LE(piece_count(rope), plain.size() / 256 + 4) << c.name;
  }
}

// Long sequences of small edits anywhere, with characters of every width,
// against a plain string; every offset conversion is checked at the end.
TEST(Rope, ManySmallEditsKeepEveryIndexExact) {
  const std::string alphabet[] = {"a", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "bc"};
  std::string plain;
  for (int i = 0; i < 3000; ++i) plain += alphabet[i % 6];
  Rope rope(plain);
  RandomPlace place{99, plain};
  auto next = [&](size_t bound) { return place.next(bound); };
  auto boundary = [&](size_t b) { return place.boundary(b); };
  for (int step = 0; step < 30'000; ++step) {
    size_t a = boundary(next(plain.size() + 1));
    size_t b = boundary(std::min(plain.size(), a + next(step % 3 == 0 ? 12 : 3)));
    std::string insert;
    for (size_t n = next(step % 2 == 0 ? 4 : 1); n > 0; --n) insert += alphabet[next(6)];
    auto edited = rope.replace(a, b, insert);
    ASSERT_TRUE(edited) << step;
    plain.replace(a, b - a, insert);
    rope = std::move(*edited);
    ASSERT_EQ(rope.len_bytes(), plain.size()) << step;
  }
  ASSERT_EQ(rope.to_string(), plain);
  size_t chars = 0, units = 0, lines = 1;
  for (size_t b = 0; b < plain.size();) {
    auto c = static_cast<unsigned char>(plain[b]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ASSERT_EQ(*rope.utf16_to_byte(units), b) << units;
    ASSERT_EQ(*rope.char_to_byte(chars), b) << chars;
    ASSERT_EQ(*rope.byte_to_char(b), chars) << b;
    ASSERT_EQ(rope.chunk_at_byte(b)[0], plain[b]) << b;
    if (len == 4) {
      ASSERT_EQ(*rope.utf16_to_byte(units + 1), b) << units;  // inside the pair
    }
    if (c == '\n') ++lines;
    units += len == 4 ? 2 : 1;
    chars += 1;
    b += len;
  }
  EXPECT_EQ(rope.len_utf16(), units);
  EXPECT_EQ(rope.len_chars(), chars);
  EXPECT_EQ(rope.len_lines(), lines);
  EXPECT_EQ(*rope.utf16_to_byte(units), plain.size());
  EXPECT_FALSE(rope.utf16_to_byte(units + 1));
  EXPECT_LE(piece_count(rope), plain.size() / 256 + 4);
}

TEST(Rope, BadRangesAreErrors) {
  Rope rope(kMixed);
  EXPECT_FALSE(rope.replace(2, 3, "x"));  // inside U+00E9
  EXPECT_FALSE(rope.replace(5, 4, "x"));
  EXPECT_FALSE(rope.replace(0, 9, "x"));
  RopeSlice whole = rope.whole();
  EXPECT_FALSE(whole.slice(0, 9));
  EXPECT_FALSE(whole.slice(4, 3));
  EXPECT_FALSE(whole.slice(0, 2));
  auto ok = whole.slice(1, 7);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->to_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  auto inner = ok->slice(2, 6);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->to_string(), "\xF0\x9F\x98\x80");
}

TEST(Rope, WhiteSpace) {
  struct Case {
    const char* text;
    bool white;
  } cases[] = {
      {"", true},          {"\xC2\xA0", true},       {"a", false},       {" \t\r\n\v\f", true},
      {"\xE3\x80\x80", true}, {"\xE2\x80\x8B", false}, {"  x ", false}, {"\xE2\x80\x8A\xC2\x85", true},
  };
  for (const auto& c : cases) {
    Rope rope(c.text);
    PositionedText p{{}, {}, rope.whole()};
    EXPECT_EQ(p.is_whitespace(), c.white) << c.text;
  }
}

}  // namespace
}  // namespace tree_chunk
