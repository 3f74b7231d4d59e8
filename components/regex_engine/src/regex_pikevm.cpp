#include "regex_pikevm.hpp"

#include <algorithm>
#include <array>

#include "regex_unicode_tables.hpp"
#include "regex_engine/regex_utf8.hpp"

namespace varno::regex_detail {

namespace {

using regex::CharRange;
using regex::Look;
using regex::Node;
using regex::NodeKind;

constexpr char32_t kInvalid = 0xFFFFFFFF;  // a byte that starts no valid character

const std::vector<CharRange>& word_ranges() {
  // Never destroyed: a search may still be matching while the process exits.
  static const std::vector<CharRange>& ranges = *new std::vector<CharRange>([] {
    std::vector<CharRange> out;
    for (std::size_t i = 0; i < kSetCount; ++i) {
      if (std::string_view(kSets[i].name) == "perl=word") {
        for (std::uint32_t j = 0; j < kSets[i].count; ++j) {
          out.push_back({kRanges[kSets[i].offset + j].lo, kRanges[kSets[i].offset + j].hi});
        }
      }
    }
    return out;
  }());
  return ranges;
}

bool in_ranges(const std::vector<CharRange>& ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c, [](char32_t v, const CharRange& r) { return v < r.lo; });
  return it != ranges.begin() && (it - 1)->hi >= c;
}

bool is_ascii_word(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The character at `pos` (kInvalid for a byte that starts none), and its width.
char32_t char_at(std::string_view s, std::size_t pos, std::size_t& width) {
  std::size_t p = pos;
  char32_t c = decode_utf8(s, p);
  width = p - pos;
  if (c == 0xFFFD && !(width == 3 && s.substr(pos, 3) == "\xEF\xBF\xBD")) return kInvalid;
  return c;
}

// The character ending right before `pos`, or none.
std::optional<char32_t> char_before(std::string_view s, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  std::size_t start = pos - 1;
  std::size_t back = 0;
  while (start > 0 && back < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
    ++back;
  }
  std::size_t width = 0;
  char32_t c = char_at(s, start, width);
  if (c != kInvalid && start + width == pos) return c;
  return kInvalid;
}

}  // namespace

bool is_word_char(char32_t c) { return c != kInvalid && in_ranges(word_ranges(), c); }

PikeVm::PikeVm(const Node& body, bool whole_word) {
  if (whole_word) {
    std::vector<CharRange> non_word;
    for (CharRange r : regex::negate_ranges(word_ranges())) {
      if (r.lo <= '\n' && r.hi >= '\n') {
        if (r.lo < '\n') non_word.push_back({r.lo, '\n' - 1});
        if (r.hi > '\n') non_word.push_back({'\n' + 1, r.hi});
      } else {
        non_word.push_back(r);
      }
    }
    auto edge = [&](Look look) {
      // (?: look | non-word )
      std::uint32_t split = emit({Op::Split});
      prog_[split].x = split + 1;
      emit({Op::Assert, 0, 0, look});
      std::uint32_t jump = emit({Op::Jump});
      prog_[split].y = jump + 1;
      emit({Op::Ranges, add_set(non_word)});
      prog_[jump].x = static_cast<std::uint32_t>(prog_.size());
    };
    emit({Op::Save, 0});
    edge(Look::LineStart);
    emit({Op::Save, 2});
    compile(body);
    emit({Op::Save, 3});
    edge(Look::LineEnd);
    emit({Op::Save, 1});
    result_slot_ = 2;
  } else {
    emit({Op::Save, 0});
    compile(body);
    emit({Op::Save, 1});
  }
  emit({Op::Match});
}

std::uint32_t PikeVm::emit(Inst inst) {
  prog_.push_back(inst);
  return static_cast<std::uint32_t>(prog_.size() - 1);
}

std::uint32_t PikeVm::add_set(std::vector<CharRange> ranges) {
  sets_.push_back(std::move(ranges));
  return static_cast<std::uint32_t>(sets_.size() - 1);
}

void PikeVm::compile(const Node& n) {
  if (prog_.size() > kMaxInstructions) {
    too_large_ = true;
    return;
  }
  switch (n.kind) {
    case NodeKind::Empty:
      return;
    case NodeKind::Literal:
      for (std::size_t pos = 0; pos < n.literal.size();) {
        char32_t c = decode_utf8(n.literal, pos);
        emit({Op::Ranges, add_set({{c, c}})});
      }
      return;
    case NodeKind::Class:
      emit({Op::Ranges, add_set(n.ranges)});
      return;
    case NodeKind::Look:
      emit({Op::Assert, 0, 0, n.look});
      return;
    case NodeKind::Capture:
      compile(n.children[0]);
      return;
    case NodeKind::Concat:
      for (const Node& c : n.children) compile(c);
      return;
    case NodeKind::Alternation: {
      std::vector<std::uint32_t> jumps;
      for (std::size_t i = 0; i + 1 < n.children.size(); ++i) {
        std::uint32_t split = emit({Op::Split});
        prog_[split].x = split + 1;
        compile(n.children[i]);
        jumps.push_back(emit({Op::Jump}));
        prog_[split].y = static_cast<std::uint32_t>(prog_.size());
      }
      compile(n.children.back());
      for (std::uint32_t j : jumps) prog_[j].x = static_cast<std::uint32_t>(prog_.size());
      return;
    }
    case NodeKind::Repetition: {
      const Node& child = n.children[0];
      for (std::uint32_t i = 0; i < n.min && !too_large_; ++i) compile(child);
      auto split_to = [&](std::uint32_t split, std::uint32_t body, std::uint32_t out) {
        prog_[split].x = n.greedy ? body : out;
        prog_[split].y = n.greedy ? out : body;
      };
      if (n.max == regex::kUnbounded) {
        std::uint32_t split = emit({Op::Split});
        compile(child);
        std::uint32_t jump = emit({Op::Jump, split});
        split_to(split, split + 1, jump + 1);
      } else {
        std::vector<std::uint32_t> splits;
        for (std::uint32_t i = n.min; i < n.max && !too_large_; ++i) {
          std::uint32_t split = emit({Op::Split});
          splits.push_back(split);
          compile(child);
        }
        std::uint32_t out = static_cast<std::uint32_t>(prog_.size());
        for (std::uint32_t split : splits) split_to(split, split + 1, out);
      }
      return;
    }
  }
}

bool PikeVm::assertion_holds(Look look, std::string_view line, std::size_t pos) const {
  switch (look) {
    case Look::TextStart:
    case Look::LineStart:
      return pos == 0;
    case Look::TextEnd:
    case Look::LineEnd:
      return pos == line.size();
    case Look::WordBoundary:
    case Look::NotWordBoundary: {
      std::optional<char32_t> before = char_before(line, pos);
      bool w1 = before && is_word_char(*before);
      std::size_t width = 0;
      bool w2 = pos < line.size() && is_word_char(char_at(line, pos, width));
      return (w1 != w2) == (look == Look::WordBoundary);
    }
    case Look::WordBoundaryAscii:
    case Look::NotWordBoundaryAscii: {
      bool w1 = pos > 0 && is_ascii_word(static_cast<unsigned char>(line[pos - 1]));
      bool w2 = pos < line.size() && is_ascii_word(static_cast<unsigned char>(line[pos]));
      return (w1 != w2) == (look == Look::WordBoundaryAscii);
    }
  }
  return false;
}

std::optional<MatchSpan> PikeVm::find(std::string_view line, std::size_t from) const {
  using Slots = std::array<std::size_t, 4>;
  struct Thread {
    std::uint32_t pc;
    Slots slots;
  };
  const std::size_t n = prog_.size();
  std::vector<Thread> clist, nlist;
  std::vector<std::size_t> on_list(n, SIZE_MAX);  // generation mark per instruction
  std::size_t generation = 0;
  std::optional<Slots> best;

  // Adds a thread and follows its epsilon moves, in priority order.
  std::vector<std::pair<std::uint32_t, Slots>> stack;
  auto add = [&](std::vector<Thread>& list, std::uint32_t pc0, const Slots& slots0, std::size_t pos) {
    stack.clear();
    stack.emplace_back(pc0, slots0);
    while (!stack.empty()) {
      auto [pc, slots] = stack.back();
      stack.pop_back();
      if (on_list[pc] == generation) continue;
      on_list[pc] = generation;
      const Inst& inst = prog_[pc];
      switch (inst.op) {
        case Op::Jump: stack.emplace_back(inst.x, slots); break;
        case Op::Split:
          stack.emplace_back(inst.y, slots);
          stack.emplace_back(inst.x, slots);
          break;
        case Op::Save:
          slots[inst.x] = pos;
          stack.emplace_back(pc + 1, slots);
          break;
        case Op::Assert:
          if (assertion_holds(inst.look, line, pos)) stack.emplace_back(pc + 1, slots);
          break;
        case Op::Ranges:
        case Op::Match:
          list.push_back({pc, slots});
          break;
      }
    }
  };

  std::size_t pos = from;
  Slots empty{SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX};
  while (true) {
    if (!best) add(clist, 0, empty, pos);  // a new attempt starts here, at the lowest priority
    if (clist.empty() && (best || pos >= line.size())) break;
    std::size_t width = 1;
    char32_t c = pos < line.size() ? char_at(line, pos, width) : kInvalid;
    ++generation;
    for (const Thread& t : clist) {
      const Inst& inst = prog_[t.pc];
      if (inst.op == Op::Match) {
        best = t.slots;
        break;  // lower-priority threads lose
      }
      if (pos < line.size() && c != kInvalid && in_ranges(sets_[inst.x], c)) {
        add(nlist, t.pc + 1, t.slots, pos + width);
      }
    }
    if (pos >= line.size()) {
      // Threads that reached Match at the end were handled above; none can move further.
      clist.clear();
      break;
    }
    std::swap(clist, nlist);
    nlist.clear();
    pos += width;
  }
  if (!best) return std::nullopt;
  return MatchSpan{(*best)[result_slot_], (*best)[result_slot_ + 1]};
}

}  // namespace varno::regex_detail
