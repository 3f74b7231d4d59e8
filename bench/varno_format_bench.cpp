// Benchmarks of the index format on a real source tree:
//   * sparse n-gram extraction, MB/s on one core;
//   * the streaming writer: time and peak memory above the baseline while
//     writing the postings of the loaded documents;
//   * posting-list read latency, warm (page cache) and cold (postings.bin
//     evicted from the page cache before each read).
//
// Usage: varno_format_bench CORPUS_DIR [MAX_MB=100] [OUT_DIR]
// The corpus is e.g. the Linux tree that `linux_corpus` of bench/corpus.sh prints.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ngram_index/disk_index.hpp"
#include "ngram_index/index_writer.hpp"
#include "ngram_index/ngram.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Peak resident set since the last reset, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Corpus {
  std::vector<std::string> paths;
  std::vector<std::string> texts;
  std::size_t bytes = 0;
};

Corpus load(const fs::path& root, std::size_t max_bytes) {
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->file_size() <= (2u << 20)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  Corpus c;
  for (const auto& f : files) {
    if (c.bytes >= max_bytes) break;
    std::ifstream in(f, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    if (text.empty() || text.find('\0') != std::string::npos) continue;
    c.bytes += text.size();
    c.paths.push_back(fs::relative(f, root).string());
    c.texts.push_back(std::move(text));
  }
  return c;
}

template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(start, end - start));
    start = end + 1;
  }
}

struct Latency {
  double median_us, p99_us;
};

Latency summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [MAX_MB] [OUT_DIR]\n", argv[0]);
    return 2;
  }
  const fs::path corpus_dir = argv[1];
  const std::size_t max_bytes = (argc > 2 ? std::stoul(argv[2]) : 100) << 20;
  const fs::path out_dir = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "varno-format-bench";
  fs::remove_all(out_dir);
  fs::create_directories(out_dir);

  auto t = Clock::now();
  const Corpus corpus = load(corpus_dir, max_bytes);
  std::printf("corpus: %zu files, %.1f MB loaded in %.1f s\n", corpus.texts.size(),
              corpus.bytes / 1e6, seconds_since(t));

  // 1. Extraction throughput on one core.
  auto hasher = varno::make_sparse_freq_hasher();
  std::vector<varno::NgramKey> keys;
  std::size_t emitted = 0;
  t = Clock::now();
  for (const auto& text : corpus.texts) {
    keys.clear();
    for_each_line(text, [&](std::string_view line) { hasher->sparse_ngrams(line, keys); });
    emitted += keys.size();
  }
  const double extract_s = seconds_since(t);
  std::printf("sparse_ngrams: %.1f MB/s per core (%zu n-grams, %.2f s)\n",
              corpus.bytes / 1e6 / extract_s, emitted, extract_s);

  t = Clock::now();
  std::size_t covering = 0;
  for (const auto& text : corpus.texts)
    for_each_line(text, [&](std::string_view line) { covering += hasher->covering_ngrams(line).size(); });
  std::printf("covering_ngrams: %.1f MB/s per core\n", corpus.bytes / 1e6 / seconds_since(t));

  // 2. Postings: (key, doc) pairs, distinct per document, sorted by key.
  t = Clock::now();
  std::vector<std::uint64_t> pairs;
  for (std::size_t d = 0; d < corpus.texts.size(); ++d) {
    keys.clear();
    for_each_line(corpus.texts[d], [&](std::string_view line) { hasher->sparse_ngrams(line, keys); });
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (auto k : keys) pairs.push_back(std::uint64_t{k} << 32 | d);
  }
  std::sort(pairs.begin(), pairs.end());
  std::printf("postings: %zu (key, document) pairs built in %.1f s\n", pairs.size(),
              seconds_since(t));

  std::size_t pos = 0;
  varno::StreamingIndexInput in;
  in.output_dir = out_dir;
  in.commit_sha.fill(0x5A);
  in.commit_git_revision = 1;
  in.documents = corpus.paths;
  in.hasher_id = hasher->id();
  in.ngrams = [&](varno::NgramKey& key,
                  std::vector<varno::DocId>& ids) -> std::expected<bool, varno::IndexError> {
    if (pos == pairs.size()) return false;
    key = static_cast<varno::NgramKey>(pairs[pos] >> 32);
    while (pos < pairs.size() && (pairs[pos] >> 32) == key)
      ids.push_back(static_cast<varno::DocId>(pairs[pos++]));
    return true;
  };
  const long baseline = current_rss_kib();
  reset_peak_rss();
  t = Clock::now();
  auto written = varno::serialize_streaming_with_parent(in);
  const double write_s = seconds_since(t);
  if (!written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().to_string().c_str());
    return 1;
  }
  const auto postings_size = fs::file_size(written->postings_bin_path());
  const auto index_size = fs::file_size(written->index_bin_path());
  std::printf("writer: %.2f s, peak memory above baseline %.1f MB; postings.bin %.1f MB, "
              "index.bin %.1f MB\n",
              write_s, (peak_rss_kib() - baseline) / 1024.0, postings_size / 1e6, index_size / 1e6);

  // 3. Posting-list reads.
  auto index = varno::deserialize_disk_index(*written);
  if (!index) {
    std::fprintf(stderr, "open failed: %s\n", index.error().to_string().c_str());
    return 1;
  }
  auto all_keys = (*index)->ngram_keys();
  std::mt19937 rng(1);
  std::shuffle(all_keys.begin(), all_keys.end(), rng);
  all_keys.resize(std::min<std::size_t>(all_keys.size(), 20000));
  auto read_one = [&](varno::NgramKey key) {
    auto start = Clock::now();
    auto list = (*index)->posting_list(key);
    std::size_t n = 0;
    while ((*list)->next()) ++n;
    (void)n;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  for (auto k : all_keys) read_one(k);  // warm the cache
  std::vector<double> warm;
  for (auto k : all_keys) warm.push_back(read_one(k));
  const int fd = ::open(written->postings_bin_path().c_str(), O_RDONLY);
  std::vector<double> cold;
  for (std::size_t i = 0; i < std::min<std::size_t>(all_keys.size(), 2000); ++i) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    cold.push_back(read_one(all_keys[i]));
  }
  ::close(fd);
  const auto w = summarize(warm);
  const auto c = summarize(cold);
  std::printf("posting_list read+decode: warm median %.1f us, p99 %.1f us; cold median %.1f us, "
              "p99 %.1f us (%zu / %zu lists)\n",
              w.median_us, w.p99_us, c.median_us, c.p99_us, warm.size(), cold.size());
  fs::remove_all(out_dir);
  return 0;
}
