#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "regex_engine/regex_matcher.hpp"
#include "regex_matcher_prefilter.hpp"

namespace varno {
namespace {

using regex_detail::LiteralPrefilter;

// The prefilter answers the first occurrence of any of its literals, at
// every distance from the start of the search (across the windows it scans
// in) and with literals that never occur.
TEST(LiteralPrefilter, FirstOccurrenceOfAnyLiteral) {
  auto tree = regex::parse("(msgid|abc|msgctxt)X");
  ASSERT_TRUE(tree);
  auto prefilter = LiteralPrefilter::from_tree(*tree);
  ASSERT_TRUE(prefilter);
  for (std::size_t at : {0u, 1u, 200u, 254u, 255u, 256u, 257u, 767u, 768u, 5000u, 70000u}) {
    for (const char* literal : {"msgid", "abc", "msgctxt"}) {
      std::string text(at, '.');
      text += literal;
      text += std::string(300, '.') + "abc";
      for (std::size_t from : {std::size_t{0}, at / 2, at}) {
        EXPECT_EQ(prefilter->next(text, from), at) << literal << " at " << at << " from " << from;
      }
      EXPECT_EQ(prefilter->next(text, at + 1), text.size() - 3) << literal << " at " << at;
      EXPECT_EQ(prefilter->next(text.substr(0, at + 2), 0), std::string_view::npos) << literal << " cut";
    }
  }
}

// A search reads no further than the line of its match: what lies beyond is
// on a page that cannot be read, so a scan past it would crash.
TEST(LineMatcher, AlternationSearchStopsNearItsMatch) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t size = static_cast<std::size_t>(page) * 4;
  char* map = static_cast<char*>(::mmap(nullptr, size + static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  std::memset(map, 'x', size);
  const std::string lines = "msgid x\nmsgidX\n";
  std::memcpy(map, lines.data(), lines.size());
  ASSERT_EQ(::mprotect(map + size, static_cast<std::size_t>(page), PROT_NONE), 0);
  const std::string_view haystack(map, size + static_cast<std::size_t>(page));  // its tail is unreadable

  for (const char* pattern : {"(msgid|abc)X", "(msgid|msgctxt)X"}) {
    auto matcher = compile_line_matcher(pattern, {});
    ASSERT_TRUE(matcher) << pattern;
    auto found = matcher->find(haystack, 0);
    ASSERT_TRUE(found) << pattern;
    EXPECT_EQ(found->start, 8u);
    EXPECT_EQ(found->end, 14u);
  }
  ::munmap(map, size + static_cast<std::size_t>(page));
}

}  // namespace
}  // namespace varno
