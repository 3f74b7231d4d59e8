// Definition extraction throughput on real sources.
//
//   varno_definitions_bench [--max-mb N] [--workers 1,16] [--repeat R] DIR...
//
// Collects the files under each DIR by extension (the definition languages'
// table) that are small enough to be parsed, at most N MB per language
// (default 64), loads them into memory and
// reports, per language and worker count:
//   extract  each worker with its own parser cache, no shared state;
//   index    DefinitionIndex::add_document under one mutex, as builds run it;
// and, for all languages together, the size of definitions.bin and the time
// to write it and to open (validate) it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "index_build/definition_extraction.hpp"
#include "ngram_index/definition_file.hpp"
#include "ngram_index/definition_index.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Document {
  std::string path;
  std::string text;
};

const char* language_name(varno::DefinitionLanguage language) {
  static const char* names[] = {"TypeScript", "Tsx", "JavaScript", "Python", "Go",   "Rust",
                                "Java",       "C",   "Cpp",        "CSharp", "Ruby", "Php"};
  return names[static_cast<int>(language)];
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `work(worker, document)` over all documents on `workers` threads that
// take documents through a shared position.
template <typename Work>
double run_parallel(const std::vector<Document>& docs, unsigned workers, Work&& work) {
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      for (std::size_t i; (i = next.fetch_add(1)) < docs.size();) work(w, docs[i]);
    });
  for (auto& t : threads) t.join();
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t max_bytes = 64u << 20;
  std::vector<unsigned> worker_counts{1, 16};
  int repeat = 3;
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--max-mb" && i + 1 < argc) {
      max_bytes = std::strtoull(argv[++i], nullptr, 10) << 20;
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--workers" && i + 1 < argc) {
      worker_counts.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) worker_counts.push_back(std::stoul(item));
    } else {
      roots.emplace_back(arg);
    }
  }
  if (roots.empty()) {
    std::fprintf(stderr, "usage: %s [--max-mb N] [--workers 1,16] [--repeat R] DIR...\n", argv[0]);
    return 2;
  }

  std::map<varno::DefinitionLanguage, std::vector<Document>> corpus;
  std::map<varno::DefinitionLanguage, std::size_t> corpus_bytes;
  for (const auto& root : roots) {
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && it->path().filename() == ".git") it.disable_recursion_pending();
      if (it->is_regular_file() && !it->is_symlink()) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      const auto language = varno::definition_language_for_path(file.string());
      if (!language || corpus_bytes[*language] >= max_bytes) continue;
      // Larger files are never parsed; they would only inflate the figures.
      std::error_code ec;
      if (fs::file_size(file, ec) > varno::kMaxDefinitionTextBytes || ec) continue;
      std::ifstream in(file, std::ios::binary);
      std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      corpus_bytes[*language] += text.size();
      corpus[*language].push_back({file.string(), std::move(text)});
    }
  }

  std::printf("%-11s %7s %9s %7s %9s %12s %12s\n", "language", "files", "MB", "workers", "defs",
              "extract MB/s", "index MB/s");
  std::vector<Document> all;
  for (const auto& [language, docs] : corpus) {
    const double mb = static_cast<double>(corpus_bytes[language]) / (1 << 20);
    for (const unsigned workers : worker_counts) {
      std::vector<varno::DefinitionParserCache> caches(workers);
      std::atomic<std::size_t> defs{0};
      // Warm-up: every worker makes its parser and query once.
      for (auto& cache : caches) varno::extract_definitions(cache, docs.front().path, "");
      double best_extract = 1e30, best_index = 1e30;
      for (int r = 0; r < repeat; ++r) {
        defs = 0;
        best_extract = std::min(best_extract, run_parallel(docs, workers, [&](unsigned w, const Document& d) {
          defs += varno::extract_definitions(caches[w], d.path, d.text).size();
        }));
        varno::DefinitionIndex index;
        std::mutex lock;
        best_index = std::min(best_index, run_parallel(docs, workers, [&](unsigned w, const Document& d) {
          std::lock_guard guard(lock);
          add_document_definitions(index, caches[w], d.path, d.text, static_cast<varno::DocId>(&d - docs.data()));
        }));
      }
      std::printf("%-11s %7zu %9.1f %7u %9zu %12.2f %12.2f\n", language_name(language), docs.size(), mb,
                  workers, defs.load(), mb / best_extract, mb / best_index);
      std::fflush(stdout);
    }
    all.insert(all.end(), docs.begin(), docs.end());
  }

  // The sidecar of the whole corpus: size, write and open times.
  varno::DefinitionIndex index;
  varno::DefinitionParserCache cache;
  for (std::size_t i = 0; i < all.size(); ++i)
    add_document_definitions(index, cache, all[i].path, all[i].text, static_cast<varno::DocId>(i));
  const fs::path out = fs::temp_directory_path() / ("varno_definitions_bench_" + std::to_string(::getpid()) + ".bin");
  auto start = Clock::now();
  const auto written = std::move(index).write_to_file(out);
  const double write_s = seconds_since(start);
  if (!written) {
    std::printf("write failed: %s\n", written.error().to_string().c_str());
    return 1;
  }
  start = Clock::now();
  const auto opened = varno::open_definition_file(out);
  const double open_s = seconds_since(start);
  std::printf("\ndefinitions.bin: %zu documents, %llu occurrences, %.1f MB, write %.1f ms, open %.1f ms (%s)\n",
              all.size(), static_cast<unsigned long long>(*written),
              static_cast<double>(fs::file_size(out)) / (1 << 20), write_s * 1e3, open_s * 1e3,
              opened ? "ok" : opened.error().message().c_str());
  fs::remove(out);
  return 0;
}
