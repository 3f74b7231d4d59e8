// Character diff of two texts in the manner of diff-match-patch.
//
// `diff_main` compares two texts as sequences of Unicode scalar values: the
// common prefix and suffix are set aside, a text contained in the other is
// answered directly, and everything else goes to Myers' middle-snake
// bisection, which recurses on both halves. Until its `Deadline` passes the
// result is the minimal edit script (no half-match shortcut, no line mode);
// once it has passed, every bisection still running or yet to start answers
// its part of the texts as one deletion and one insertion, as diff-match-patch
// does when its `Diff_Timeout` runs out, so the result stays a valid diff of
// the two texts. `cleanup_semantic` then folds short equalities into the surrounding
// edits, slides edits onto word and line boundaries and turns overlaps of a
// deletion and an insertion into equalities; `cleanup_merge` joins adjacent
// chunks of one kind and factors common affixes out of edits.
//
// `diff_texts` runs the whole pipeline on UTF-8 input and answers UTF-8
// chunks; the equal and deleted chunks concatenated give the old text, the
// equal and inserted chunks the new one.
//
// Thread safety: every function is pure and may run on any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace text_diff {

enum class Op { Delete, Insert, Equal };

struct Chunk {
  Op op = Op::Equal;
  std::u32string text;

  bool operator==(const Chunk&) const = default;
};

using Chunks = std::vector<Chunk>;

// When the bisection stops refining. It is asked once per edit distance a
// bisection explores, so a passed deadline ends the work within one step.
class Deadline {
 public:
  // Never passes: the minimal edit script however long it takes.
  static Deadline never() { return Deadline(nullptr); }
  // Passes `limit` after this call, on the steady clock.
  static Deadline after(std::chrono::steady_clock::duration limit);
  // Passes once `passed` answers true (tests drive it without a clock).
  explicit Deadline(std::function<bool()> passed) : passed_(std::move(passed)) {}

  bool passed() const { return passed_ && passed_(); }

 private:
  std::function<bool()> passed_;
};

Chunks diff_main(std::u32string_view old_text, std::u32string_view new_text,
                 const Deadline& deadline = Deadline::never());
void cleanup_semantic(Chunks& chunks);
void cleanup_merge(Chunks& chunks);

struct TextChunk {
  Op op = Op::Equal;
  std::string text;  // UTF-8
};

// `diff_main`, `cleanup_semantic`, `cleanup_merge` over UTF-8 texts (which
// must be valid UTF-8, as JavaScript strings converted by Node-API are).
std::vector<TextChunk> diff_texts(std::string_view old_text, std::string_view new_text,
                                  const Deadline& deadline = Deadline::never());

std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);

}  // namespace text_diff
