#include "index_query/verify_searcher.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "regex_engine/regex_utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varno {

namespace {

constexpr off_t kMapThreshold = 4 << 20;

void transcode_utf16(std::string_view bytes, bool little_endian, std::string& out) {
  out.clear();
  out.reserve(bytes.size() + bytes.size() / 2);
  auto unit = [&](std::size_t i) -> char32_t {
    unsigned char a = static_cast<unsigned char>(bytes[i]);
    unsigned char b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        char32_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  if (i < bytes.size()) append_utf8(out, 0xFFFD);  // a lone trailing byte
}

// Line feeds in [from, to): the line number of a match costs a pass over
// everything before it, so this runs a block at a time.
std::uint64_t count_line_feeds(const char* from, const char* to) {
  std::uint64_t n = 0;
#if defined(__SSE2__)
  // Each byte lane counts its line feeds (up to 255 blocks), then the lanes
  // are summed.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (to - from >= 16) {
    __m128i lanes = zero;
    for (int blocks = 0; blocks < 255 && to - from >= 16; ++blocks, from += 16) {
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)), lf));
    }
    __m128i sums = _mm_sad_epu8(lanes, zero);
    n += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::uint64_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; from < to; ++from) n += *from == '\n';
  return n;
}

const char* find_byte(const char* from, const char* to, char c) {
  const void* p = std::memchr(from, c, static_cast<std::size_t>(to - from));
  return p ? static_cast<const char*>(p) : to;
}

}  // namespace

std::string_view decode_with_bom(std::string_view raw, std::string& storage) {
  if (raw.starts_with("\xEF\xBB\xBF")) return raw.substr(3);
  if (raw.starts_with("\xFF\xFE")) {
    transcode_utf16(raw.substr(2), true, storage);
    return storage;
  }
  if (raw.starts_with("\xFE\xFF")) {
    transcode_utf16(raw.substr(2), false, storage);
    return storage;
  }
  return raw;
}

void LineSearcher::search_bytes(std::string_view raw, JsonMatchSink& sink) {
  search_decoded(decode_with_bom(raw, transcoded_), sink);
}

std::expected<void, std::string> LineSearcher::search_file(int fd, JsonMatchSink& sink) {
  struct stat st{};
  if (fstat(fd, &st) != 0) st = {};
  return search_file(fd, st, sink);
}

std::expected<void, std::string> LineSearcher::search_file(int fd, const struct stat& st, JsonMatchSink& sink) {
  // Mapping pays a page fault per page and, in a threaded process, a TLB
  // shootdown on unmap; for ordinary source files one read is cheaper.
  if (S_ISREG(st.st_mode) && st.st_size > kMapThreshold) {
    std::size_t size = static_cast<std::size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      search_bytes(std::string_view(static_cast<const char*>(map), size), sink);
      munmap(map, size);
      return {};
    }
  }
  // The buffer only grows, so reuse across files costs no clearing.
  std::size_t expected = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  if (read_buffer_.size() < expected + 1) read_buffer_.resize(std::max<std::size_t>(expected + 1, 65536));
  std::size_t used = 0;
  while (true) {
    if (used == read_buffer_.size()) read_buffer_.resize(read_buffer_.size() * 2);
    ssize_t n = read(fd, read_buffer_.data() + used, read_buffer_.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  search_bytes(std::string_view(read_buffer_.data(), used), sink);
  return {};
}

void LineSearcher::search_decoded(std::string_view input, JsonMatchSink& sink) {
  if (!sink.begin()) return;
  const char* base = input.data();
  const char* end = base + input.size();

  // Line numbering: `counted_pos` has line number `counted_line`.
  std::size_t counted_pos = 0;
  std::uint64_t counted_line = 1;
  auto line_number_at = [&](std::size_t pos) {
    // Positions only move forward.
    counted_line += count_line_feeds(base + counted_pos, base + pos);
    counted_pos = pos;
    return counted_line;
  };
  auto line_end_from = [&](std::size_t pos) {
    const char* nl = find_byte(base + pos, end, '\n');
    return nl == end ? input.size() : static_cast<std::size_t>(nl - base) + 1;
  };

  std::size_t emitted_to = 0;        // lines before this offset have been reported
  std::uint64_t after_left = 0;      // after-context lines still owed
  bool stopped = false;

  // Reports after-context lines from `emitted_to` up to `limit`.
  auto flush_after = [&](std::size_t limit) {
    while (!stopped && after_left > 0 && emitted_to < limit && emitted_to < input.size()) {
      std::size_t le = line_end_from(emitted_to);
      std::uint64_t no = line_number_at(emitted_to);
      --after_left;
      if (sink.context(input.substr(emitted_to, le - emitted_to), ContextKind::After, no, emitted_to) ==
          SinkFlow::Stop) {
        stopped = true;
      }
      emitted_to = le;
    }
  };

  std::size_t search_from = 0;
  while (!stopped && search_from <= input.size()) {
    std::optional<MatchSpan> m = matcher_.find(input, search_from);
    if (!m) break;
    std::size_t s = m->start;
    // A match after the final line terminator (or in empty input) is in no line.
    if (s >= input.size() && (input.empty() || input.back() == '\n')) break;
    std::size_t ls = s;
    while (ls > 0 && base[ls - 1] != '\n') --ls;
    std::size_t le = line_end_from(s == input.size() ? s : s);
    if (s < input.size() && base[s] == '\n') le = s + 1;

    flush_after(ls);
    if (stopped) break;

    // Before-context: up to `before_context` lines preceding the match that
    // were not reported yet.
    std::size_t bs = ls;
    for (std::uint64_t i = 0; i < config_.before_context && bs > emitted_to; ++i) {
      std::size_t p = bs - 1;  // the terminator of the previous line
      while (p > emitted_to && base[p - 1] != '\n') --p;
      bs = p;
    }
    while (!stopped && bs < ls) {
      std::size_t e = line_end_from(bs);
      if (sink.context(input.substr(bs, e - bs), ContextKind::Before, line_number_at(bs), bs) == SinkFlow::Stop) {
        stopped = true;
      }
      bs = e;
    }
    if (stopped) break;

    if (sink.matched(input, ls, le, line_number_at(ls), ls, config_.after_context) == SinkFlow::Stop) {
      stopped = true;
      break;
    }
    emitted_to = le;
    after_left = config_.after_context;
    search_from = le;
    if (le >= input.size()) break;
  }
  flush_after(input.size());
  sink.finish(input.size());
}

}  // namespace varno
