// Matching the built-in default ignore list against real paths.
// Usage: ignore_match_bench <file with one relative path per line> [count]
// Reports the time per path and the allocations made while matching in the
// steady state (after a warm-up pass).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "dorvilignore/dorvilignore.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATHS_FILE [COUNT]\n", argv[0]);
    return 2;
  }
  std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
  std::vector<std::string> corpus;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) corpus.push_back(line);
  if (corpus.empty()) return 2;
  std::vector<std::string> paths;
  paths.reserve(count);
  for (std::size_t i = 0; i < count; ++i) paths.push_back("/root/" + corpus[i % corpus.size()]);

  auto matcher = dorvilignore::default_ignore_matcher("/root");
  if (!matcher) return 1;
  std::size_t ignored = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(paths.size(), 10000); ++i)
    ignored += matcher->match_path(paths[i], false).is_ignore();

  ignored = 0;
  const auto allocations_before = g_allocations.load();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& p : paths) ignored += matcher->match_path(p, false).is_ignore();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto allocations = g_allocations.load() - allocations_before;
  const double ns = std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(paths.size());
  std::printf("paths=%zu ignored=%zu ns_per_path=%.1f allocations=%llu\n", paths.size(), ignored, ns,
              static_cast<unsigned long long>(allocations));
  return 0;
}
