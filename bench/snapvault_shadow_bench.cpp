// The shadow repository with one objects directory as its external source:
//   has-object STORE OBJECTS_DIR IDS   ShadowRepo::has_object for every id
//   upload STORE OBJECTS_DIR IDS OUT   graph::write_upload_pack of the ids
// STORE is an existing bare repository; IDS a file of 40-hex ids, one a line.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "snapvault/storage/shadow_repo.hpp"
#include "snapvault/storage/upload_pack.hpp"

using namespace snapvault;

namespace {

std::vector<Oid> read_ids(const char* path) {
  std::vector<Oid> ids;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (auto id = Oid::from_hex(line)) ids.push_back(*id);
  return ids;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s has-object|upload STORE OBJECTS_DIR IDS [OUT]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  auto repo = ShadowRepo::open(argv[2]);
  if (!repo) {
    std::fprintf(stderr, "%s\n", repo.error().message().c_str());
    return 1;
  }
  repo->add_external_source(argv[3], 5);
  const auto ids = read_ids(argv[4]);
  const auto t0 = std::chrono::steady_clock::now();
  if (mode == "has-object") {
    std::size_t present = 0;
    for (const auto& id : ids) present += repo->has_object(id) ? 1 : 0;
    std::printf("has_object ids=%zu present=%zu seconds=%.3f\n", ids.size(), present, seconds_since(t0));
    return 0;
  }
  if (mode == "upload" && argc >= 6) {
    auto outcome = graph::write_upload_pack(*repo, argv[5], {ids.begin(), ids.end()});
    if (!outcome) {
      std::fprintf(stderr, "%s\n", outcome.error().message().c_str());
      return 1;
    }
    const auto& n = outcome->counters;
    std::printf("upload ids=%zu written=%llu raw_copied=%llu decoded=%llu missing=%llu bytes=%llu seconds=%.3f\n",
                ids.size(), static_cast<unsigned long long>(n.written), static_cast<unsigned long long>(n.raw_copied),
                static_cast<unsigned long long>(n.decoded), static_cast<unsigned long long>(n.missing),
                static_cast<unsigned long long>(outcome->pack ? outcome->pack->size : 0), seconds_since(t0));
    return 0;
  }
  return 2;
}
