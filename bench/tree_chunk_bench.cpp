// Times chunking of a set of files against parsing them alone, with the same
// parser pools and rope input, and reports peak memory.
//
//   tree_chunk_bench [--repeat N] [--min BYTES] [--max BYTES] FILE_TYPE FILE...
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tree_chunk/router.hpp"

using namespace tree_chunk;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_file(const char* path) {
  std::string s;
  FILE* f = std::fopen(path, "rb");
  if (!f) return s;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

const char* read_rope(void* payload, uint32_t byte, TSPoint, uint32_t* bytes_read) {
  auto piece = static_cast<const Rope*>(payload)->chunk_at_byte(byte);
  *bytes_read = static_cast<uint32_t>(piece.size());
  return piece.data();
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  size_t min_size = 500, max_size = 2000;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (i + 1 >= argc) return 2;
    if (!std::strcmp(argv[i], "--repeat")) repeat = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--min")) min_size = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--max")) max_size = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (argc - i < 2) {
    std::fprintf(stderr, "usage: tree_chunk_bench [--repeat N] [--min B] [--max B] FILE_TYPE FILE...\n");
    return 2;
  }
  const std::string file_type = argv[i++];
  std::vector<std::unique_ptr<Rope>> ropes;
  size_t bytes = 0;
  for (; i < argc; ++i) {
    ropes.push_back(std::make_unique<Rope>(read_file(argv[i])));
    bytes += ropes.back()->len_bytes();
  }
  auto pools = DynPoolManager::create(1);
  if (!pools) return 1;
  auto borrowed = pools->get_parser(file_type);
  if (!borrowed) {
    std::fprintf(stderr, "%s\n", borrowed.error().message().c_str());
    return 1;
  }
  auto& parser = borrowed->lease.parser();
  const auto& manager = *borrowed->manager->manager;
  const long rss_start = peak_rss_kb();

  double parse_best = 1e30, chunk_best = 1e30;
  size_t chunk_count = 0;
  long rss_parse = 0;
  for (int r = 0; r < repeat; ++r) {
    auto t0 = Clock::now();
    for (const auto& rope : ropes) {
      ts_parser_reset(parser.raw());
      TSInput input{};
      input.payload = rope.get();
      input.read = read_rope;
      input.encoding = TSInputEncodingUTF8;
      TSTree* tree = ts_parser_parse(parser.raw(), nullptr, input);
      ts_tree_delete(tree);
    }
    parse_best = std::min(parse_best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  rss_parse = peak_rss_kb();
  for (int r = 0; r < repeat; ++r) {
    auto t0 = Clock::now();
    chunk_count = 0;
    for (const auto& rope : ropes) {
      auto ops = manager.parse_file(parser, "", rope->whole());
      if (!ops) return 1;
      auto chunks = (*ops)->chunk(min_size, max_size);
      if (!chunks) return 1;
      chunk_count += chunks->size();
    }
    chunk_best = std::min(chunk_best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const long rss_chunk = peak_rss_kb();
  std::printf("%s: %zu files, %.2f MB, %zu chunks (min %zu, max %zu)\n", file_type.c_str(), ropes.size(),
              bytes / 1e6, chunk_count, min_size, max_size);
  std::printf("  parse alone      %8.1f ms  %7.2f MB/s\n", parse_best * 1e3, bytes / 1e6 / parse_best);
  std::printf("  parse + chunk    %8.1f ms  %7.2f MB/s  ratio %.2f\n", chunk_best * 1e3, bytes / 1e6 / chunk_best,
              chunk_best / parse_best);
  std::printf("  peak RSS: texts loaded %ld MB, after parsing %ld MB, after chunking %ld MB\n", rss_start / 1024,
              rss_parse / 1024, rss_chunk / 1024);
  return 0;
}
