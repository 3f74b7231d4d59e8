#include "text_diff/diff.hpp"

#include "regex_engine/regex_utf8.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace text_diff {
namespace {

using Text = std::u32string;
using View = std::u32string_view;

std::size_t common_prefix(View a, View b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::size_t common_suffix(View a, View b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

// Knuth-Morris-Pratt over `pattern`: searches and overlaps in time linear
// in the texts, where trying each position in turn is quadratic on texts
// such as a long run of one character that the pattern nearly matches.
class PatternMatcher {
 public:
  explicit PatternMatcher(View pattern) : pattern_(pattern), border_(pattern.size() + 1, 0) {
    for (std::size_t i = 1, k = 0; i < pattern.size(); ++i) {
      while (k != 0 && pattern[i] != pattern[k]) k = border_[k];
      if (pattern[i] == pattern[k]) ++k;
      border_[i + 1] = k;
    }
  }

  // The first position of the pattern in `text`, or npos.
  std::size_t find_in(View text) const {
    if (pattern_.empty()) return 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      k = step(k, text[i]);
      if (k == pattern_.size()) return i + 1 - k;
    }
    return View::npos;
  }

  // The length of the longest prefix of the pattern that ends `text`.
  std::size_t longest_prefix_ending(View text) const {
    std::size_t k = 0;
    for (const char32_t c : text) k = step(k == pattern_.size() ? border_[k] : k, c);
    return k;
  }

 private:
  // The matched prefix length after `c`, from `k` matched (k < size).
  std::size_t step(std::size_t k, char32_t c) const {
    while (k != 0 && c != pattern_[k]) k = border_[k];
    return c == pattern_[k] ? k + 1 : 0;
  }

  View pattern_;
  std::vector<std::size_t> border_;  // border_[i]: longest proper border of the first i characters
};

// Length of the longest suffix of `a` that is a prefix of `b`.
std::size_t common_overlap(View a, View b) {
  if (a.empty() || b.empty()) return 0;
  if (a.size() > b.size()) a = a.substr(a.size() - b.size());
  else if (a.size() < b.size()) b = b.substr(0, a.size());
  return PatternMatcher(b).longest_prefix_ending(a);
}

Chunks diff_bisect(View a, View b, const Deadline& deadline);

Chunks diff_compute(View a, View b, const Deadline& deadline) {
  if (a.empty()) return {{Op::Insert, Text(b)}};
  if (b.empty()) return {{Op::Delete, Text(a)}};
  const bool a_longer = a.size() > b.size();
  const View longer = a_longer ? a : b;
  const View shorter = a_longer ? b : a;
  if (const std::size_t i = PatternMatcher(shorter).find_in(longer); i != View::npos) {
    const Op edit = a_longer ? Op::Delete : Op::Insert;
    return {{edit, Text(longer.substr(0, i))},
            {Op::Equal, Text(shorter)},
            {edit, Text(longer.substr(i + shorter.size()))}};
  }
  if (shorter.size() == 1) return {{Op::Delete, Text(a)}, {Op::Insert, Text(b)}};
  return diff_bisect(a, b, deadline);
}

Chunks diff_split(View a, View b, std::size_t x, std::size_t y, const Deadline& deadline) {
  Chunks front = diff_main(a.substr(0, x), b.substr(0, y), deadline);
  Chunks back = diff_main(a.substr(x), b.substr(y), deadline);
  front.insert(front.end(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
  return front;
}

// Myers' middle snake: walk forward from the start and backward from the
// end at once until the paths overlap, then split there. Out of time, the
// texts are answered as one deletion and one insertion.
Chunks diff_bisect(View a, View b, const Deadline& deadline) {
  const auto a_len = static_cast<std::ptrdiff_t>(a.size());
  const auto b_len = static_cast<std::ptrdiff_t>(b.size());
  const std::ptrdiff_t max_d = (a_len + b_len + 1) / 2;
  const std::ptrdiff_t v_offset = max_d;
  const std::ptrdiff_t v_length = 2 * max_d;
  std::vector<std::ptrdiff_t> v1(static_cast<std::size_t>(v_length), -1);
  std::vector<std::ptrdiff_t> v2(static_cast<std::size_t>(v_length), -1);
  v1[static_cast<std::size_t>(v_offset + 1)] = 0;
  v2[static_cast<std::size_t>(v_offset + 1)] = 0;
  const std::ptrdiff_t delta = a_len - b_len;
  const bool front = delta % 2 != 0;
  std::ptrdiff_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
  auto at = [](std::vector<std::ptrdiff_t>& v, std::ptrdiff_t i) -> std::ptrdiff_t& {
    return v[static_cast<std::size_t>(i)];
  };
  for (std::ptrdiff_t d = 0; d < max_d; ++d) {
    if (deadline.passed()) break;
    for (std::ptrdiff_t k1 = -d + k1start; k1 < d + 1 - k1end; k1 += 2) {
      const std::ptrdiff_t k1_offset = v_offset + k1;
      std::ptrdiff_t x1 = (k1 == -d || (k1 != d && at(v1, k1_offset - 1) < at(v1, k1_offset + 1)))
                              ? at(v1, k1_offset + 1)
                              : at(v1, k1_offset - 1) + 1;
      std::ptrdiff_t y1 = x1 - k1;
      while (x1 < a_len && y1 < b_len && a[static_cast<std::size_t>(x1)] == b[static_cast<std::size_t>(y1)]) {
        ++x1;
        ++y1;
      }
      at(v1, k1_offset) = x1;
      if (x1 > a_len) {
        k1end += 2;
      } else if (y1 > b_len) {
        k1start += 2;
      } else if (front) {
        const std::ptrdiff_t k2_offset = v_offset + delta - k1;
        if (k2_offset >= 0 && k2_offset < v_length && at(v2, k2_offset) != -1) {
          const std::ptrdiff_t x2 = a_len - at(v2, k2_offset);
          if (x1 >= x2)
            return diff_split(a, b, static_cast<std::size_t>(x1), static_cast<std::size_t>(y1), deadline);
        }
      }
    }
    for (std::ptrdiff_t k2 = -d + k2start; k2 < d + 1 - k2end; k2 += 2) {
      const std::ptrdiff_t k2_offset = v_offset + k2;
      std::ptrdiff_t x2 = (k2 == -d || (k2 != d && at(v2, k2_offset - 1) < at(v2, k2_offset + 1)))
                              ? at(v2, k2_offset + 1)
                              : at(v2, k2_offset - 1) + 1;
      std::ptrdiff_t y2 = x2 - k2;
      while (x2 < a_len && y2 < b_len &&
             a[static_cast<std::size_t>(a_len - x2 - 1)] == b[static_cast<std::size_t>(b_len - y2 - 1)]) {
        ++x2;
        ++y2;
      }
      at(v2, k2_offset) = x2;
      if (x2 > a_len) {
        k2end += 2;
      } else if (y2 > b_len) {
        k2start += 2;
      } else if (!front) {
        const std::ptrdiff_t k1_offset = v_offset + delta - k2;
        if (k1_offset >= 0 && k1_offset < v_length && at(v1, k1_offset) != -1) {
          const std::ptrdiff_t x1 = at(v1, k1_offset);
          const std::ptrdiff_t y1 = v_offset + x1 - k1_offset;
          if (x1 >= a_len - x2)
            return diff_split(a, b, static_cast<std::size_t>(x1), static_cast<std::size_t>(y1), deadline);
        }
      }
    }
  }
  return {{Op::Delete, Text(a)}, {Op::Insert, Text(b)}};
}

// Character classes as the semantic scoring sees them: letters and numbers
// of every script are word characters; white space is the separators and
// the characters of bidirectional classes WS, B and S.
bool is_alnum(char32_t c) {
  const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
  switch (category) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      break;
  }
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_space(char32_t c) {
  const auto direction = u_charDirection(static_cast<UChar32>(c));
  if (direction == U_WHITE_SPACE_NEUTRAL || direction == U_BLOCK_SEPARATOR || direction == U_SEGMENT_SEPARATOR)
    return true;
  return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool ends_with(View text, View tail) { return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail; }
bool starts_with(View text, View head) { return text.substr(0, head.size()) == head; }

bool ends_with_blank_line(View text) { return ends_with(text, U"\n\n") || ends_with(text, U"\n\r\n"); }
bool starts_with_blank_line(View text) {
  return starts_with(text, U"\n\n") || starts_with(text, U"\n\r\n") || starts_with(text, U"\r\n\n") ||
         starts_with(text, U"\r\n\r\n");
}

// How good a boundary between `one` and `two` is: 6 at an edge of the text,
// 5 at a blank line, 4 at a line break, 3 after a sentence end, 2 at white
// space, 1 at other punctuation, 0 inside a word.
int boundary_score(View one, View two) {
  if (one.empty() || two.empty()) return 6;
  const char32_t c1 = one.back();
  const char32_t c2 = two.front();
  const bool non_alnum1 = !is_alnum(c1);
  const bool non_alnum2 = !is_alnum(c2);
  const bool space1 = non_alnum1 && is_space(c1);
  const bool space2 = non_alnum2 && is_space(c2);
  const bool break1 = space1 && (c1 == U'\r' || c1 == U'\n');
  const bool break2 = space2 && (c2 == U'\r' || c2 == U'\n');
  const bool blank1 = break1 && ends_with_blank_line(one);
  const bool blank2 = break2 && starts_with_blank_line(two);
  if (blank1 || blank2) return 5;
  if (break1 || break2) return 4;
  if (non_alnum1 && !space1 && space2) return 3;
  if (space1 || space2) return 2;
  if (non_alnum1 || non_alnum2) return 1;
  return 0;
}

// Slides single edits between two equalities sideways to the best boundary.
void cleanup_semantic_lossless(Chunks& chunks) {
  std::size_t pointer = 1;
  while (pointer + 1 < chunks.size()) {
    if (chunks[pointer - 1].op == Op::Equal && chunks[pointer + 1].op == Op::Equal) {
      Text equality1 = chunks[pointer - 1].text;
      Text edit = chunks[pointer].text;
      Text equality2 = chunks[pointer + 1].text;
      if (const std::size_t offset = common_suffix(equality1, edit); offset != 0) {
        const Text common = edit.substr(edit.size() - offset);
        equality1.resize(equality1.size() - offset);
        edit = common + edit.substr(0, edit.size() - offset);
        equality2 = common + equality2;
      }
      Text best1 = equality1, best_edit = edit, best2 = equality2;
      int best_score = boundary_score(equality1, edit) + boundary_score(edit, equality2);
      while (!edit.empty() && !equality2.empty() && edit.front() == equality2.front()) {
        equality1 += edit.front();
        edit = edit.substr(1) + equality2.front();
        equality2.erase(0, 1);
        const int score = boundary_score(equality1, edit) + boundary_score(edit, equality2);
        // `>=` prefers the rightmost of equally good positions.
        if (score >= best_score) {
          best_score = score;
          best1 = equality1;
          best_edit = edit;
          best2 = equality2;
        }
      }
      if (chunks[pointer - 1].text != best1) {
        if (!best1.empty()) {
          chunks[pointer - 1].text = std::move(best1);
        } else {
          chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(pointer - 1));
          --pointer;
        }
        chunks[pointer].text = std::move(best_edit);
        if (!best2.empty()) {
          chunks[pointer + 1].text = std::move(best2);
        } else {
          chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(pointer + 1));
          --pointer;
        }
      }
    }
    ++pointer;
  }
}

}  // namespace

Deadline Deadline::after(std::chrono::steady_clock::duration limit) {
  const auto at = std::chrono::steady_clock::now() + limit;
  return Deadline([at] { return std::chrono::steady_clock::now() >= at; });
}

Chunks diff_main(View a, View b, const Deadline& deadline) {
  if (a == b) {
    if (a.empty()) return {};
    return {{Op::Equal, Text(a)}};
  }
  const std::size_t prefix_len = common_prefix(a, b);
  const View prefix = a.substr(0, prefix_len);
  a.remove_prefix(prefix_len);
  b.remove_prefix(prefix_len);
  const std::size_t suffix_len = common_suffix(a, b);
  const View suffix = a.substr(a.size() - suffix_len);
  a.remove_suffix(suffix_len);
  b.remove_suffix(suffix_len);
  Chunks chunks = diff_compute(a, b, deadline);
  if (!prefix.empty()) chunks.insert(chunks.begin(), Chunk{Op::Equal, Text(prefix)});
  if (!suffix.empty()) chunks.push_back(Chunk{Op::Equal, Text(suffix)});
  cleanup_merge(chunks);
  return chunks;
}

// Both cleanups keep diff-match-patch's order of decisions but build their
// results as new lists instead of splicing chunks in and out of the old one:
// after a refinement cut short there may be tens of thousands of chunks, and
// a splice moves every chunk after it.
void cleanup_merge(Chunks& chunks) {
  chunks.push_back(Chunk{Op::Equal, Text()});  // sentinel
  Chunks merged;
  merged.reserve(chunks.size());
  std::size_t count_delete = 0, count_insert = 0;
  Text text_delete, text_insert;
  Chunk* single_edit = nullptr;
  for (Chunk& chunk : chunks) {
    switch (chunk.op) {
      case Op::Insert:
        ++count_insert;
        text_insert += chunk.text;
        single_edit = &chunk;
        break;
      case Op::Delete:
        ++count_delete;
        text_delete += chunk.text;
        single_edit = &chunk;
        break;
      case Op::Equal: {
        if (count_delete + count_insert > 1) {
          if (count_delete != 0 && count_insert != 0) {
            // Common affixes of the run's edits join the equalities around it.
            if (const std::size_t n = common_prefix(text_insert, text_delete); n != 0) {
              if (!merged.empty() && merged.back().op == Op::Equal) {
                merged.back().text += text_insert.substr(0, n);
              } else {
                merged.insert(merged.begin(), Chunk{Op::Equal, text_insert.substr(0, n)});
              }
              text_insert.erase(0, n);
              text_delete.erase(0, n);
            }
            if (const std::size_t n = common_suffix(text_insert, text_delete); n != 0) {
              chunk.text = text_insert.substr(text_insert.size() - n) + chunk.text;
              text_insert.resize(text_insert.size() - n);
              text_delete.resize(text_delete.size() - n);
            }
          }
          if (!text_delete.empty()) merged.push_back(Chunk{Op::Delete, std::move(text_delete)});
          if (!text_insert.empty()) merged.push_back(Chunk{Op::Insert, std::move(text_insert)});
          // Not joined to an equality before the run even when the run
          // vanished: diff-match-patch leaves that to the next pass.
          merged.push_back(std::move(chunk));
        } else if (count_delete + count_insert == 1) {
          merged.push_back(std::move(*single_edit));
          merged.push_back(std::move(chunk));
        } else if (!merged.empty() && merged.back().op == Op::Equal) {
          merged.back().text += chunk.text;
        } else {
          merged.push_back(std::move(chunk));
        }
        count_insert = count_delete = 0;
        text_delete.clear();
        text_insert.clear();
        break;
      }
    }
  }
  if (merged.back().text.empty()) merged.pop_back();
  chunks = std::move(merged);

  // A single edit between two equalities may slide over one of them and
  // make it disappear: A<ins>BA</ins>C becomes <ins>AB</ins>AC. The window
  // is the last two chunks kept and the next one still to look at.
  if (chunks.size() < 3) return;
  bool changes = false;
  Chunks slid;
  slid.reserve(chunks.size());
  slid.push_back(std::move(chunks[0]));
  slid.push_back(std::move(chunks[1]));
  std::size_t next = 2;
  while (next < chunks.size()) {
    Chunk& before = slid[slid.size() - 2];
    Chunk& edit = slid.back();
    Chunk& after = chunks[next];
    std::size_t advance = 1;
    if (before.op == Op::Equal && after.op == Op::Equal) {
      if (ends_with(edit.text, before.text)) {
        if (!before.text.empty()) {
          edit.text = before.text + edit.text.substr(0, edit.text.size() - before.text.size());
          after.text = before.text + after.text;
        }
        slid.erase(slid.end() - 2);
        // The chunks behind have moved down by one: the window moves two.
        advance = 2;
        changes = true;
      } else if (starts_with(edit.text, after.text)) {
        before.text += after.text;
        edit.text = edit.text.substr(after.text.size()) + after.text;
        ++next;
        changes = true;
      }
    }
    for (; advance != 0 && next < chunks.size(); --advance) slid.push_back(std::move(chunks[next++]));
  }
  chunks = std::move(slid);
  if (changes) cleanup_merge(chunks);
}

void cleanup_semantic(Chunks& chunks) {
  // An equality no longer than the edits on both its sides is folded in: it
  // becomes a deletion and an insertion of its text. Folded equalities are
  // marked here and split in two afterwards, so that the positions noted in
  // `equalities` hold while the scan steps back.
  bool changes = false;
  std::vector<bool> folded(chunks.size(), false);
  std::vector<std::size_t> equalities;
  const Text* last_equality = nullptr;
  std::ptrdiff_t pointer = 0;
  std::size_t insertions1 = 0, deletions1 = 0, insertions2 = 0, deletions2 = 0;
  while (pointer < static_cast<std::ptrdiff_t>(chunks.size())) {
    const auto at = static_cast<std::size_t>(pointer);
    const Chunk& chunk = chunks[at];
    if (chunk.op == Op::Equal && !folded[at]) {
      equalities.push_back(at);
      insertions1 = std::exchange(insertions2, 0);
      deletions1 = std::exchange(deletions2, 0);
      last_equality = &chunk.text;
    } else {
      if (folded[at] || chunk.op == Op::Insert) insertions2 += chunk.text.size();
      if (folded[at] || chunk.op == Op::Delete) deletions2 += chunk.text.size();
      if (last_equality != nullptr && !last_equality->empty() &&
          last_equality->size() <= std::max(insertions1, deletions1) &&
          last_equality->size() <= std::max(insertions2, deletions2)) {
        folded[equalities.back()] = true;
        equalities.pop_back();
        if (!equalities.empty()) equalities.pop_back();
        pointer = equalities.empty() ? -1 : static_cast<std::ptrdiff_t>(equalities.back());
        insertions1 = deletions1 = insertions2 = deletions2 = 0;
        last_equality = nullptr;
        changes = true;
      }
    }
    ++pointer;
  }
  if (changes) {
    Chunks split;
    split.reserve(chunks.size() + equalities.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (folded[i]) {
        split.push_back(Chunk{Op::Delete, chunks[i].text});
        split.push_back(Chunk{Op::Insert, std::move(chunks[i].text)});
      } else {
        split.push_back(std::move(chunks[i]));
      }
    }
    chunks = std::move(split);
    cleanup_merge(chunks);
  }
  cleanup_semantic_lossless(chunks);

  // A deletion followed by an insertion that overlap by at least half of
  // either: the overlap becomes an equality. A pair, changed or not, is
  // never the second half of another.
  Chunks out;
  out.reserve(chunks.size());
  std::size_t p = 0;
  while (p < chunks.size()) {
    if (p + 1 < chunks.size() && chunks[p].op == Op::Delete && chunks[p + 1].op == Op::Insert) {
      Text deletion = std::move(chunks[p].text);
      Text insertion = std::move(chunks[p + 1].text);
      const std::size_t overlap1 = common_overlap(deletion, insertion);
      const std::size_t overlap2 = common_overlap(insertion, deletion);
      if (overlap1 >= overlap2 && (2 * overlap1 >= deletion.size() || 2 * overlap1 >= insertion.size())) {
        out.push_back(Chunk{Op::Delete, deletion.substr(0, deletion.size() - overlap1)});
        out.push_back(Chunk{Op::Equal, insertion.substr(0, overlap1)});
        out.push_back(Chunk{Op::Insert, insertion.substr(overlap1)});
      } else if (overlap1 < overlap2 && (2 * overlap2 >= deletion.size() || 2 * overlap2 >= insertion.size())) {
        out.push_back(Chunk{Op::Insert, insertion.substr(0, insertion.size() - overlap2)});
        out.push_back(Chunk{Op::Equal, deletion.substr(0, overlap2)});
        out.push_back(Chunk{Op::Delete, deletion.substr(overlap2)});
      } else {
        out.push_back(Chunk{Op::Delete, std::move(deletion)});
        out.push_back(Chunk{Op::Insert, std::move(insertion)});
      }
      p += 2;
    } else {
      out.push_back(std::move(chunks[p]));
      ++p;
    }
  }
  chunks = std::move(out);
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) out.push_back(varno::decode_utf8(utf8, pos));
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) varno::append_utf8(out, c);
  return out;
}

std::vector<TextChunk> diff_texts(std::string_view old_text, std::string_view new_text, const Deadline& deadline) {
  Chunks chunks = diff_main(to_u32(old_text), to_u32(new_text), deadline);
  cleanup_semantic(chunks);
  cleanup_merge(chunks);
  std::vector<TextChunk> out;
  out.reserve(chunks.size());
  for (const Chunk& chunk : chunks) out.push_back(TextChunk{chunk.op, to_utf8(chunk.text)});
  return out;
}

}  // namespace text_diff
