// `generate_packfile` of a store's pending snapshots, timed, as the snapshot
// worker runs it: the codebase's shadow repository with the workspace's
// objects and every shared blob store of the base directory as sources.
//   upload_pack_bench BASE_DIR CODEBASE WORKSPACE RUNS
// Each run writes the pack into the codebase's "staging" directory and
// removes it; prints one line per run and the pack's object count.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "codebase_snapshot_client/packfile.hpp"
#include "snapvault/storage/shadow_repo.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: upload_pack_bench BASE_DIR CODEBASE WORKSPACE RUNS\n");
    return 2;
  }
  const fs::path base = argv[1], codebase = base / "codebases" / argv[2], workspace = argv[3];
  const int runs = std::stoi(argv[4]);
  // The worker opens the repository through a HEAD it removes again.
  std::FILE* head = std::fopen((codebase / "HEAD").c_str(), "w");
  if (head != nullptr) {
    std::fputs("ref: refs/heads/main\n", head);
    std::fclose(head);
  }
  auto repo = snapvault::ShadowRepo::open(codebase);
  fs::remove(codebase / "HEAD");
  if (!repo) {
    std::fprintf(stderr, "shadow repository: %s\n", repo.error().message().c_str());
    return 1;
  }
  repo->add_external_source(workspace / ".git/objects", 5);
  for (const auto& root : fs::directory_iterator(base / "roots")) repo->add_external_source(root.path() / "objects", 30);
  const fs::path staging = codebase_snapshot_client::staging_dir(codebase);
  for (int run = 1; run <= runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto pack = codebase_snapshot_client::generate_packfile(*repo, staging);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!pack || !*pack) {
      std::fprintf(stderr, "no pack: %s\n", pack ? "nothing to send" : pack.error().message().c_str());
      return 1;
    }
    std::printf("run %d: generate_packfile seconds=%.3f bytes=%llu\n", run, seconds,
                static_cast<unsigned long long>((*pack)->size_bytes));
    if (run == runs) {
      std::printf("pack=%s\n", (*pack)->path.c_str());
      // Peak and anonymous resident memory: mapped pack files count in the
      // first, only memory of our own in the second.
      std::FILE* status = std::fopen("/proc/self/status", "r");
      char line[256];
      while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr)
        if (std::string_view(line).starts_with("VmHWM") || std::string_view(line).starts_with("RssAnon") ||
            std::string_view(line).starts_with("RssFile"))
          std::fputs(line, stdout);
      if (status != nullptr) std::fclose(status);
    }
    else {
      fs::remove((*pack)->path);
      fs::remove(fs::path((*pack)->path).replace_extension("idx"));
    }
  }
  return 0;
}
