// Candidate verification latency on a real tree, side by side with rg.
//
// For each query the candidate set is what a perfect index would hand over:
// the files `rg -l` lists. The bench times (a) rg scanning the whole tree
// for the same query and (b) our verification of those candidates with the
// query path's settings (8 workers, 100 lines per file, 20000 results),
// several runs each, and prints p50/p95 and the candidate count.
//
// With --index CACHE (the index cache holding the index of ROOT's HEAD) the
// bench runs the whole query instead: plan, posting lists and verification,
// and reports the candidates and the precision (files rg lists / candidates).
//
// Usage: varno_query_verify_bench ROOT [--repeat N] [--only SUBSTRING] [--index CACHE]
#include <tbb/task_arena.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ngram_index/disk_index.hpp"
#include "varno_query_bench_support.hpp"
#include "git_access/git_oid.hpp"
#include "index_query/query_exec.hpp"
#include "index_query/verify_candidates.hpp"
#include "index_query/search_matcher.hpp"

namespace {

using varno_bench::CountingTarget;
using varno_bench::percentile;
using varno_bench::Query;
using varno_bench::quote;
using varno_bench::rg_list_command;
using varno_bench::run;

using Clock = std::chrono::steady_clock;

// Literals and patterns, rare and common, some case-insensitive.
const Query kQueries[] = {
    {"spin_lock_irqsave", true, false},
    {"EXPORT_SYMBOL_GPL", true, false},
    {"kmalloc_array", true, false},
    {"copy_from_user", true, false},
    {"struct file_operations", true, false},
    {"MODULE_LICENSE(\"GPL\")", true, false},
    {"sched_setaffinity", true, false},
    {"CONFIG_HOTPLUG_CPU", true, false},
    {"xhci_ring_cmd_db", true, false},
    {"return -EINVAL;", true, false},
    {"nvme_submit_sync_cmd", true, false},
    {"Linus Torvalds", true, true},
    {"mutex_lock_interruptible", true, true},
    {"static int [a-z_]+_probe\\(", false, false},
    {"EXPORT_SYMBOL\\w*\\(kfree\\)", false, false},
    {"u(8|16|32|64) [a-z_]+ = 0x[0-9a-f]{8}", false, false},
    {"\\bskb_put\\b", false, false},
    {"(?i)deadlock detected", false, false},
    {"kzalloc\\(sizeof\\(\\*\\w+\\), GFP_KERNEL\\)", false, false},
    {"pci_(enable|disable)_device", false, false},
    {"TODO|FIXME", false, false},
    {"printk\\(KERN_ERR", false, false},
};

struct Paths : varno::CandidatePaths {
  std::vector<std::string> paths;
  std::optional<std::string> document_path(varno::DocId id) const override {
    if (id >= paths.size()) return std::nullopt;
    return paths[id];
  }
};

// The whole query over an index: plan, posting lists, verification.
int run_indexed(const std::string& root, const varno::DiskIndex& index, int repeat, const std::string& only) {
  tbb::task_arena pool(16);
  varno::IndexCandidatePaths paths(index);
  std::printf("%-44s %8s %8s %9s %9s %9s %9s %8s %8s\n", "query", "cands", "matching", "rg p50", "rg p95",
              "idx p50", "idx p95", "speedup", "precis.");
  std::vector<double> ratios;
  for (const Query& q : kQueries) {
    if (!only.empty() && std::string(q.text).find(only) == std::string::npos) continue;
    const std::string cmd = rg_list_command(root, q);
    std::vector<double> rg_ms;
    std::string listing;
    for (int r = 0; r < repeat; ++r) {
      auto t0 = Clock::now();
      listing = run(cmd);
      rg_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::size_t matching = static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n'));
    varno::QueryOptions options;
    options.literal = q.literal;
    options.case_insensitive = q.case_insensitive;
    std::vector<double> idx_ms;
    std::size_t candidates = 0;
    std::string failure;
    for (int r = 0; r < repeat && failure.empty(); ++r) {
      CountingTarget target;
      auto t0 = Clock::now();
      auto matcher = varno::build_search_matcher(q.text, options);
      auto found = varno::find_candidates(index, q.text, options);
      if (!matcher || !found) {
        failure = !matcher ? matcher.error().message : found.error().message();
        break;
      }
      varno::SearchContext ctx;
      ctx.matcher = &*matcher;
      ctx.sink = {.max_lines = options.max_lines, .target = &target};
      ctx.root = root;
      varno::verify_candidates(varno::candidate_sequence(*found), paths, ctx, options.index_query_threads, pool);
      idx_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      candidates = found->size();
    }
    if (!failure.empty()) {
      std::printf("%-44.44s %s\n", q.text, failure.c_str());
      continue;
    }
    double ratio = percentile(rg_ms, 0.5) / std::max(percentile(idx_ms, 0.5), 1e-3);
    ratios.push_back(ratio);
    std::printf("%-44.44s %8zu %8zu %9.2f %9.2f %9.2f %9.2f %7.1fx %7.1f%%\n", q.text, candidates, matching,
                percentile(rg_ms, 0.5), percentile(rg_ms, 0.95), percentile(idx_ms, 0.5), percentile(idx_ms, 0.95),
                ratio, candidates ? 100.0 * static_cast<double>(matching) / static_cast<double>(candidates) : 100.0);
  }
  if (!ratios.empty()) std::printf("median speedup over rg: %.1fx\n", percentile(ratios, 0.5));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [--repeat N]\n", argv[0]);
    return 2;
  }
  std::string root = argv[1];
  int repeat = 5;
  std::string only;
  std::string cache;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
    if (std::string(argv[i]) == "--index") cache = argv[i + 1];
  }
  varno::DiskIndexPtr index;
  if (!cache.empty()) {
    std::string head = run("git -C " + quote(root) + " rev-parse HEAD");
    auto oid = varno::git::Oid::from_hex(head.substr(0, 40));
    if (!oid) {
      std::fprintf(stderr, "cannot resolve HEAD of %s\n", root.c_str());
      return 1;
    }
    auto opened = varno::deserialize_disk_index(varno::DiskIndexPath(cache, oid->bytes));
    if (!opened) {
      std::fprintf(stderr, "cannot open the index: %s\n", opened.error().to_string().c_str());
      return 1;
    }
    index = std::move(*opened);
    return run_indexed(root, *index, repeat, only);
  }
  tbb::task_arena pool(16);
  std::printf("%-44s %8s %9s %9s %9s %9s %8s\n", "query", "cands", "rg p50", "rg p95", "ver p50", "ver p95",
              "speedup");
  std::vector<double> ratios;
  for (const Query& q : kQueries) {
    if (!only.empty() && std::string(q.text).find(only) == std::string::npos) continue;
    const std::string cmd = rg_list_command(root, q);
    std::vector<double> rg_ms;
    std::string listing;
    for (int r = 0; r < repeat; ++r) {
      auto t0 = Clock::now();
      listing = run(cmd);
      rg_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    Paths paths;
    for (std::size_t pos = 0; pos < listing.size();) {
      std::size_t nl = listing.find('\n', pos);
      if (nl == std::string::npos) nl = listing.size();
      paths.paths.push_back(listing.substr(pos, nl - pos));
      pos = nl + 1;
    }
    varno::QueryOptions options;
    options.literal = q.literal;
    options.case_insensitive = q.case_insensitive;
    auto matcher = varno::build_search_matcher(q.text, options);
    if (!matcher) {
      std::printf("%-44s matcher error: %s\n", q.text, matcher.error().message.c_str());
      continue;
    }
    std::vector<double> ver_ms;
    std::uint64_t results = 0;
    for (int r = 0; r < repeat; ++r) {
      CountingTarget target;
      varno::SearchContext ctx;
      ctx.matcher = &*matcher;
      ctx.sink = {.max_lines = options.max_lines, .target = &target};
      ctx.root = root;
      std::size_t next = 0;
      auto t0 = Clock::now();
      varno::verify_candidates(
          [&]() -> std::optional<varno::DocId> {
            if (next >= paths.paths.size()) return std::nullopt;
            return static_cast<varno::DocId>(next++);
          },
          paths, ctx, options.index_query_threads, pool);
      ver_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      results = target.count();
    }
    double ratio = percentile(rg_ms, 0.5) / std::max(percentile(ver_ms, 0.5), 1e-3);
    ratios.push_back(ratio);
    std::printf("%-44.44s %8zu %9.2f %9.2f %9.2f %9.2f %7.1fx  (%llu results)\n", q.text, paths.paths.size(),
                percentile(rg_ms, 0.5), percentile(rg_ms, 0.95), percentile(ver_ms, 0.5), percentile(ver_ms, 0.95),
                ratio, static_cast<unsigned long long>(results));
  }
  std::printf("median speedup of verification alone over a full rg scan: %.1fx\n", percentile(ratios, 0.5));
  return 0;
}
