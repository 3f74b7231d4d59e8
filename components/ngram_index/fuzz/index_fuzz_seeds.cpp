// Writes seed inputs for the index reader fuzz target: small real indexes
// (base and wide variants) in its input layout.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ngram_index/index_writer.hpp"

namespace fs = std::filesystem;

static std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path cache = out / ".cache";
  fs::create_directories(cache);
  for (int variant = 0; variant < 4; ++variant) {
    std::vector<std::string> docs;
    for (int i = 0; i < variant * 7; ++i) docs.push_back("dir/file-" + std::to_string(i) + ".txt");
    int next = 0;
    varno::StreamingIndexInput in;
    in.output_dir = cache;
    in.commit_sha.fill(static_cast<std::uint8_t>(variant + 1));
    in.documents = docs;
    in.hasher_id = variant % 2 ? varno::kSparseFreqId : varno::kSparseCrc32Id;
    in.ngrams = [&](varno::NgramKey& key, std::vector<varno::DocId>& ids)
        -> std::expected<bool, varno::IndexError> {
      if (docs.empty() || next >= 5 * variant) return false;
      key = static_cast<varno::NgramKey>(next * 1000 + 7);
      for (std::size_t d = next % 3; d < docs.size(); d += 2) ids.push_back(static_cast<varno::DocId>(d));
      ++next;
      return true;
    };
    auto path = varno::serialize_streaming_with_parent(in);
    if (!path) return 1;
    const std::string index = slurp(path->index_bin_path());
    const std::string postings = slurp(path->postings_bin_path());
    const auto len = static_cast<std::uint32_t>(index.size());
    std::ofstream seed(out / ("seed-" + std::to_string(variant)), std::ios::binary);
    seed.write(reinterpret_cast<const char*>(&len), 4);
    seed << index << postings;
  }
  fs::remove_all(cache);
  return 0;
}
