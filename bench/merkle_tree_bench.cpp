// Merkle tree benchmarks on one workspace root.
//   merkle_tree_bench construct ROOT [LIST_OUT]
//       one full construction: wall time, files, peak RSS; LIST_OUT receives
//       the absolute paths of the hashed files, NUL-separated
//   merkle_tree_bench update ROOT N LIST_OUT
//       construction, then N modify events (the first N files, in slot
//       order; their paths go to LIST_OUT) and the update pass
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "merkle_tree/local_construction.hpp"

namespace mt = merkle_tree;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

long peak_rss_mib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

std::vector<std::string> hashed_files(mt::MerkleTree& t) {
  std::vector<std::string> out;
  t.files.for_each([&](mt::FileKey, const mt::FileNode& f) {
    if (f.hash) out.push_back(*t.lookup_path(f.path));
  });
  return out;
}

void write_list(const std::string& path, const std::vector<std::string>& files) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& f : files) out << f << '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: merkle_tree_bench construct|update ROOT [N] [LIST_OUT]\n";
    return 2;
  }
  const std::string mode = argv[1], root = argv[2];
  auto cell = std::make_shared<mt::MerkleTreeCell>(mt::Roots{{"", root}});
  mt::WalkDirConfig config;
  config.max_num_files = mt::kMaxNumFilesLimit;
  const auto t0 = std::chrono::steady_clock::now();
  auto digest = mt::local_construction::construct(cell, config, std::make_shared<std::atomic<bool>>(false));
  const double construct_ms = ms_since(t0);
  if (!digest) {
    std::cerr << digest.error().message() << "\n";
    return 1;
  }
  auto tree = cell->tree.lock_or_panic();
  const auto files = hashed_files(*tree);
  if (mode == "construct") {
    std::printf("construct: %zu files hashed, %zu file nodes, %.0f ms, peak RSS %ld MiB, root %s\n", files.size(),
                tree->files.size(), construct_ms, peak_rss_mib(), mt::to_hex(*digest).c_str());
    if (argc > 3) write_list(argv[3], files);
    return 0;
  }
  const std::size_t n = std::min<std::size_t>(std::stoul(argc > 3 ? argv[3] : "1000"), files.size());
  std::vector<std::string> chosen(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(n));
  if (argc > 4) write_list(argv[4], chosen);
  const auto t1 = std::chrono::steady_clock::now();
  for (const auto& f : chosen) {
    auto rel = tree->relative_path(f);
    (void)tree->apply_file_modified(*rel, f);
  }
  const double events_ms = ms_since(t1);
  const auto t2 = std::chrono::steady_clock::now();
  auto updated = tree->update_dirty_hashes();
  const double update_ms = ms_since(t2);
  std::printf("update: %zu modify events %.1f us each, update pass %.1f ms, root unchanged: %s\n", n,
              events_ms * 1000.0 / static_cast<double>(n ? n : 1), update_ms,
              updated && *updated == *digest ? "yes" : "no");
  return 0;
}
