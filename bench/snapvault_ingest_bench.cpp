// Snapshot store throughput.
//   snapvault_ingest_bench sha1 FILE
//       streams FILE through the collision-detecting SHA-1 in 64 KiB reads.
//   snapvault_ingest_bench ingest ROOT LIST PACK_DIR WORKERS IDS_OUT
//       ingests every path of LIST (relative to ROOT, one a line) as blobs,
//       WORKERS threads each with a writer of its own (512 MiB roll-over),
//       and writes "<path> <blob id>" lines to IDS_OUT.
//   snapvault_ingest_bench rss FILE PACK_DIR
//       ingests one file and prints the peak resident set before and after.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sha1.hpp"
#include "snapvault/snapvault.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int sha1_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::vector<std::uint8_t> buffer(65536);
  base::Sha1 sha;
  std::uint64_t total = 0;
  const auto start = std::chrono::steady_clock::now();
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0; total += static_cast<std::uint64_t>(n))
    sha.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  const auto result = sha.finish();
  const double s = seconds_since(start);
  snapvault::Oid id;
  id.bytes = result.digest;
  std::printf("sha1 %s bytes=%llu seconds=%.3f MB/s=%.1f collision=%d\n", id.hex().c_str(),
              static_cast<unsigned long long>(total), s, static_cast<double>(total) / s / 1e6, result.collision);
  ::close(fd);
  return 0;
}

int ingest(const std::string& root, const char* list, const char* pack_dir, int workers, const char* ids_out) {
  std::vector<std::string> paths;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) paths.push_back(line);
  std::vector<std::string> ids(paths.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  const snapvault::io::WorktreeRoot worktree(root);
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      snapvault::PackWriter writer(pack_dir);
      writer.with_max_pack_size(536870912);
      for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) {
        auto outcome = snapvault::pack::ingest::write_path_blob(writer, worktree, {paths[i], std::nullopt}, 1ull << 30);
        if (!outcome) {
          std::fprintf(stderr, "%s: %s\n", paths[i].c_str(), outcome.error().message().c_str());
          ++failures;
          return;
        }
        if (const auto* written = outcome->written()) {
          ids[i] = written->id.hex();
          bytes += written->stat.size;
        }
      }
      if (!writer.finish()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  const double s = seconds_since(start);
  std::ofstream out(ids_out);
  for (std::size_t i = 0; i < paths.size(); ++i) out << paths[i] << ' ' << ids[i] << '\n';
  std::printf("ingest workers=%d files=%zu bytes=%llu seconds=%.3f MB/s=%.1f failures=%d\n", workers, paths.size(),
              static_cast<unsigned long long>(bytes.load()), s, static_cast<double>(bytes) / s / 1e6,
              failures.load());
  return failures ? 1 : 0;
}

int rss(const char* file, const char* pack_dir) {
  const long before = peak_rss_kib();
  snapvault::PackWriter writer(pack_dir);
  const std::filesystem::path path(file);
  auto outcome = snapvault::pack::ingest::write_path_blob(writer, snapvault::io::WorktreeRoot(path.parent_path()),
                                                          {path.filename().string(), std::nullopt}, 1ull << 30);
  auto finished = writer.finish();
  std::printf("rss peak_before_kib=%ld peak_after_kib=%ld ok=%d\n", before, peak_rss_kib(),
              outcome && outcome->written() && finished);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sha1" && argc == 3) return sha1_file(argv[2]);
  if (mode == "ingest" && argc == 7) return ingest(argv[2], argv[3], argv[4], std::stoi(argv[5]), argv[6]);
  if (mode == "rss" && argc == 4) return rss(argv[2], argv[3]);
  std::fprintf(stderr, "usage: see the comment at the top of snapvault_ingest_bench.cpp\n");
  return 2;
}
