#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace base {
namespace {

// Length of a sequence starting with `lead` and the allowed range of its
// second byte; 0 for a byte that cannot start one.
struct Lead {
  std::size_t length;
  unsigned char lo;
  unsigned char hi;
};

constexpr Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1, 0x80, 0xBF};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

enum class Step { Complete, Invalid, Truncated };

// Skips a run of ASCII eight bytes at a time; returns the first index at
// or after `i` that may hold a non-ASCII byte.
std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  return i;
}

// Examines the sequence at p[0..n): on Complete or Invalid, `used` is the
// bytes consumed (the maximal subpart for Invalid); Truncated means the
// input ended inside a sequence that could still be valid.
Step scan(const unsigned char* p, std::size_t n, std::size_t& used) {
  const Lead lead = lead_of(p[0]);
  if (lead.length == 0) {
    used = 1;
    return Step::Invalid;
  }
  for (std::size_t k = 1; k < lead.length; ++k) {
    if (k >= n) {
      used = k;
      return Step::Truncated;
    }
    const unsigned char lo = k == 1 ? lead.lo : 0x80, hi = k == 1 ? lead.hi : 0xBF;
    if (p[k] < lo || p[k] > hi) {
      used = k;
      return Step::Invalid;
    }
  }
  used = lead.length;
  return Step::Complete;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      i = skip_ascii(p, i + 1, n);
      continue;
    }
    std::size_t used = 0;
    if (scan(p + i, n - i, used) != Step::Complete) return false;
    i += used;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  Utf8LossyDecoder decoder;
  decoder.feed(bytes, out);
  decoder.finish(out);
  return out;
}

void Utf8LossyDecoder::emit(std::string_view text, std::string& out) {
  if (at_start_ && !text.empty()) {
    at_start_ = false;
    if (strip_bom_ && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  }
  out.append(text);
}

void Utf8LossyDecoder::feed(std::string_view bytes, std::string& out) {
  std::size_t i = 0;
  // Complete a sequence held from the previous chunk byte by byte.
  while (pending_len_ > 0 && i < bytes.size()) {
    pending_[pending_len_++] = static_cast<unsigned char>(bytes[i++]);
    std::size_t used = 0;
    switch (scan(pending_, pending_len_, used)) {
      case Step::Truncated:
        continue;
      case Step::Complete:
        emit(std::string_view(reinterpret_cast<const char*>(pending_), used), out);
        pending_len_ = 0;
        break;
      case Step::Invalid:
        emit(kReplacementCharacter, out);
        // The byte that broke the sequence starts afresh.
        i -= pending_len_ - used;
        pending_len_ = 0;
        break;
    }
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t run = i;  // start of a run of valid text not yet emitted
  while (i < n) {
    if (p[i] < 0x80) {
      i = skip_ascii(p, i + 1, n);
      continue;
    }
    std::size_t used = 0;
    const Step step = scan(p + i, n - i, used);
    if (step == Step::Complete) {
      i += used;
      continue;
    }
    if (i > run) emit(bytes.substr(run, i - run), out);
    if (step == Step::Truncated) {
      for (std::size_t k = 0; k < used; ++k) pending_[k] = p[i + k];
      pending_len_ = used;
      return;
    }
    emit(kReplacementCharacter, out);
    i += used;
    run = i;
  }
  if (i > run) emit(bytes.substr(run, i - run), out);
}

void Utf8LossyDecoder::finish(std::string& out) {
  if (pending_len_ > 0) {
    emit(kReplacementCharacter, out);
    pending_len_ = 0;
  }
}

}  // namespace base
