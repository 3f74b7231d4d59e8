// Snapshot store reading throughput.
//   snapvault_read_bench lookup PACK_DIR IDS
//       reads every id of IDS (40 hex digits a line) through
//       `PackReader::lookup` and prints the time, objects and bytes.
//   snapvault_read_bench make-packs PACK_DIR PACKS OBJECTS
//       writes PACKS packs of OBJECTS distinct whole blobs (1-4 KiB of text)
//       and dates their indexes a day back.
//   snapvault_read_bench repack PACK_DIR
//       merges every pack of PACK_DIR with `geometric_repack`.
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "snapvault/snapvault.hpp"

namespace {

using namespace snapvault;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int lookup(const char* pack_dir, const char* ids_path) {
  std::vector<Oid> ids;
  std::ifstream in(ids_path);
  for (std::string line; std::getline(in, line);) {
    if (auto id = Oid::from_hex(line)) ids.push_back(*id);
  }
  PackReader reader(pack_dir);
  reader.open();
  MappedPackCache cache;
  std::vector<std::uint8_t> out;
  std::uint64_t bytes = 0, missing = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const Oid& id : ids) {
    auto kind = reader.lookup(id, out, cache);
    if (!kind) {
      std::fprintf(stderr, "%s: %s\n", id.hex().c_str(), kind.error().message().c_str());
      return 1;
    }
    if (!*kind) ++missing;
    bytes += out.size();
  }
  std::printf("ours lookup: objects=%zu missing=%llu bytes=%llu seconds=%.3f\n", ids.size(),
              static_cast<unsigned long long>(missing), static_cast<unsigned long long>(bytes), seconds_since(start));
  return 0;
}

int make_packs(const char* pack_dir, int packs, int objects) {
  std::uint64_t seed = 1;
  auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
  for (int p = 0; p < packs; ++p) {
    PackWriter writer(pack_dir);
    for (int o = 0; o < objects; ++o) {
      std::string text = "object " + std::to_string(p) + "/" + std::to_string(o) + "\n";
      const std::size_t length = 1024 + next() % 3072;
      while (text.size() < length) text += "word" + std::to_string(next() % 5000) + (next() % 9 == 0 ? "\n" : " ");
      if (!writer.write_object(ObjectKind::Blob, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
        return 1;
    }
    auto done = writer.finish();
    if (!done) return 1;
    for (auto pack : *done) {
      pack.replace_extension("idx");
      const std::time_t day_ago = std::time(nullptr) - 86400;
      const struct utimbuf times{day_ago, day_ago};
      ::utime(pack.c_str(), &times);
    }
  }
  return 0;
}

int repack(const char* pack_dir) {
  maintenance::RepackConfig config;
  config.pack_dir = pack_dir;
  config.min_age = std::chrono::seconds(0);
  config.pack_count_threshold = 1;
  config.max_packs_per_run = UINT64_MAX;
  config.max_pack_bytes = UINT64_MAX;
  config.max_run_bytes = UINT64_MAX;
  config.factor = 2;
  const auto start = std::chrono::steady_clock::now();
  auto outcome = maintenance::repack::geometric_repack(config);
  const double s = seconds_since(start);
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().message().c_str());
    return 1;
  }
  std::printf("ours repack: packs=%llu objects=%llu seconds=%.3f\n",
              static_cast<unsigned long long>(*outcome ? (*outcome)->packs_merged : 0),
              static_cast<unsigned long long>(*outcome ? (*outcome)->objects_written : 0), s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "lookup" && argc == 4) return lookup(argv[2], argv[3]);
  if (mode == "make-packs" && argc == 5) return make_packs(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
  if (mode == "repack" && argc == 3) return repack(argv[2]);
  std::fprintf(stderr, "usage: see the head of snapvault_read_bench.cpp\n");
  return 2;
}
