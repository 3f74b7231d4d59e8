// The edit step of applyingChanges on a 10 MB text: one UTF-16 edit applied
// to a shared rope, against copying the whole text once (what an edit that
// copied everything would cost at least). Then long runs of one-character
// insertions (1k, 10k, 100k) on a 27-byte and a 270 KB text, which should
// cost time linear in the number of edits.
//
//   build/bench/chunker_native_edit_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "parse_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 51;
  std::string text;
  for (int i = 0; text.size() < 10'000'000; ++i) {
    text += "line " + std::to_string(i) + " with some words, é and more\n";
  }
  tree_chunk::Rope rope(text);
  size_t mid = rope.len_utf16() / 2;

  std::vector<double> edit_us, copy_us;
  size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto edited = chunker::apply_changes(
        rope, {{"inserted text\n", static_cast<uint32_t>(mid + r), 3}, {"", static_cast<uint32_t>(r), 1}});
    edit_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!edited) {
      std::fprintf(stderr, "edit failed: %s\n", edited.error().message().c_str());
      return 1;
    }
    sink += edited->len_bytes();

    start = Clock::now();
    std::string copy = text;
    copy_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    sink += copy.size();
  }
  std::printf("text %.1f MB, %d rounds\n", text.size() / 1e6, rounds);
  std::printf("two-change edit of the rope: median %.1f us\n", median(edit_us));
  std::printf("one whole copy of the text:  median %.1f us\n", median(copy_us));

  const std::string line = "let a=\"\xC3\xA9\";// \xF0\x9F\x98\x80 x += 1;\n";  // 27 bytes
  std::string large;
  for (int i = 0; i < 10'000; ++i) large += line;
  for (const std::string* base : std::initializer_list<const std::string*>{&line, &large}) {
    tree_chunk::Rope start(*base);
    for (uint32_t count : {1'000u, 10'000u, 100'000u}) {
      std::vector<chunker::FileChange> changes;
      changes.reserve(count);
      uint64_t seed = 17;
      for (uint32_t i = 0; i < count; ++i) {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        changes.push_back({std::string(1, "abc"[i % 3]), static_cast<uint32_t>(seed % (start.len_utf16() + i + 1)), 0});
      }
      auto begin = Clock::now();
      auto edited = chunker::apply_changes(start, changes);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      if (!edited || edited->len_bytes() != base->size() + count) {
        std::fprintf(stderr, "edits went wrong\n");
        return 1;
      }
      std::printf("%6zu-byte text, %6u one-character insertions: %8.1f ms\n", base->size(), count, ms);
    }
  }
  return sink == 0;
}
