// Compares two index directories (each holding one commit's index, as a
// build leaves it in its cache directory): the same documents, and every
// n-gram listing the same set of paths. Document numbers may differ.
// Usage: varno_index_compare INDEX_DIR_A INDEX_DIR_B
// Exit status 0 when equivalent, 1 with the first difference, 2 on bad use.
#include <cstdio>
#include <filesystem>

#include "ngram_index/disk_index.hpp"
#include "test_support/index_equivalence.hpp"

namespace {

varno::DiskIndexPtr open_index(const std::filesystem::path& dir) {
  auto index = varno::deserialize_disk_index(varno::DiskIndexPath::from_index_dir(dir));
  if (!index) {
    std::fprintf(stderr, "%s: %s\n", dir.c_str(), index.error().to_string().c_str());
    return nullptr;
  }
  return std::move(*index);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INDEX_DIR_A INDEX_DIR_B\n", argv[0]);
    return 2;
  }
  const auto a = open_index(argv[1]);
  const auto b = open_index(argv[2]);
  if (!a || !b) {
    std::fprintf(stderr, "cannot open an index directory\n");
    return 2;
  }
  if (auto difference = test_support::index_difference(*a, *b)) {
    std::printf("different: %s\n", difference->c_str());
    return 1;
  }
  std::printf("equivalent: %u documents, %zu n-grams\n", a->document_count(), a->ngram_keys().size());
  return 0;
}
