// Index query latency on a real tree, side by side with rg in the same run.
//
// Builds the on-disk index of the tree's HEAD commit once with the index
// builder (8 threads; kept in OUT_DIR and reused), then for each query of a
// fixed set times (a) `rg -l` scanning the whole tree and (b) the index path: planning, posting-list evaluation
// and verification of the candidates with the query entry's settings (8
// workers, 100 lines per file, 20000 results). Prints p50/p95 of both, the
// median time of planning with plan evaluation and of plan evaluation alone,
// the median CPU time of the index path (all threads), the candidates
// verified, the files rg lists, precision (matching files /
// candidates) and files rg lists that the candidates miss (files the index
// left out: too large, binary or minified).
//
// Usage: varno_query_bench ROOT OUT_DIR [--repeat N] [--only SUBSTRING]
#include <sys/resource.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "ngram_index/disk_index.hpp"
#include "varno_query_bench_support.hpp"
#include "ngram_index/index_dir.hpp"
#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"
#include "index_build/index_builder.hpp"
#include "index_build/index_worker_pool.hpp"
#include "ngram_index/ngram.hpp"
#include "index_query/plan_exec.hpp"
#include "index_query/query_exec.hpp"
#include "index_query/search_matcher.hpp"

namespace {

using varno_bench::CountingTarget;
using varno_bench::percentile;
using varno_bench::Query;
using varno_bench::quote;
using varno_bench::rg_list_command;
using varno_bench::run;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Literals and patterns, rare and common, some case-insensitive.
const Query kQueries[] = {
    {"xhci_ring_cmd_db", true, false},
    {"nvme_submit_sync_cmd", true, false},
    {"sched_setaffinity", true, false},
    {"kmalloc_array", true, false},
    {"copy_from_user", true, false},
    {"spin_lock_irqsave", true, false},
    {"EXPORT_SYMBOL_GPL", true, false},
    {"struct file_operations", true, false},
    {"MODULE_LICENSE(\"GPL\")", true, false},
    {"CONFIG_HOTPLUG_CPU", true, false},
    {"return -EINVAL;", true, false},
    {"Linus Torvalds", true, true},
    {"mutex_lock_interruptible", true, true},
    {"deadlock detected", true, true},
    {"static int [a-z_]+_probe\\(", false, false},
    {"EXPORT_SYMBOL\\w*\\(kfree\\)", false, false},
    {"\\bskb_put\\b", false, false},
    {"kzalloc\\(sizeof\\(\\*\\w+\\), GFP_KERNEL\\)", false, false},
    {"pci_(enable|disable)_device", false, false},
    {"printk\\(KERN_ERR", false, false},
    {"u(8|16|32) [a-z_]+ = 0x[0-9a-f]{8}", false, false},
    {"TODO|FIXME", false, false},
};

std::vector<std::string> split_lines(const std::string& text, char sep = '\n') {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find(sep, pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// CPU time of all threads of this process (rg runs in children), in ms:
// unlike wall time it hardly moves with the load of the machine.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROOT OUT_DIR [--repeat N] [--only SUBSTRING]\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path out_dir = argv[2];
  int repeat = 5;
  std::string only;
  for (int i = 3; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }

  const std::string head = split_lines(run("git -C " + quote(root) + " rev-parse HEAD 2>/dev/null")).at(0);
  const auto commit = varno::commit_sha_from_hex(head);
  if (!commit) {
    std::fprintf(stderr, "%s is not a git worktree\n", root.c_str());
    return 1;
  }
  auto index = varno::deserialize_disk_index(varno::DiskIndexPath(out_dir, *commit));
  if (!index) {
    // The product's own full build of the commit.
    auto repo = varno::git::open_repository(root);
    auto head_id = varno::git::Oid::from_hex(head);
    if (!repo || !head_id) {
      std::fprintf(stderr, "cannot open the repository at %s\n", root.c_str());
      return 1;
    }
    const auto t0 = Clock::now();
    varno::IndexWorkerPool workers(8);
    varno::IndexBuilder builder(*head_id, varno::make_sparse_freq_hasher(), false);
    auto count = builder.build_with_git(**repo, varno::accept_all_files(), workers);
    if (!count) {
      std::fprintf(stderr, "index build failed: %s\n", count.error().message().c_str());
      return 1;
    }
    auto path = std::move(builder).serialize(out_dir, 1);
    if (!path) {
      std::fprintf(stderr, "index build failed: %s\n", path.error().to_string().c_str());
      return 1;
    }
    std::fprintf(stderr, "indexed %zu files in %.1f s\n", *count, ms_since(t0) / 1000);
    index = varno::deserialize_disk_index(*path);
    if (!index) {
      std::fprintf(stderr, "cannot open the index: %s\n", index.error().to_string().c_str());
      return 1;
    }
  }
  {
    // Opening checks the whole n-gram table; this is its cost on a warm cache.
    const auto t0 = Clock::now();
    auto reopened = varno::deserialize_disk_index(varno::DiskIndexPath(out_dir, *commit));
    const double opened_ms = ms_since(t0);
    if (reopened)
      std::fprintf(stderr, "index open: %.1f ms (%zu n-grams)\n", opened_ms, (*reopened)->ngram_keys().size());
  }
  const varno::DiskIndex& disk = **index;
  std::printf("index: %u documents\n", disk.document_count());

  tbb::task_arena pool(16);
  varno::IndexCandidatePaths paths(disk);
  std::printf("%-40s %6s %6s %6s %4s %8s %8s %8s %8s %8s %8s %8s %7s\n", "query", "cands", "rg", "prec", "miss",
              "rg p50", "rg p95", "idx p50", "idx p95", "idx cpu", "plan+ex", "exec", "speedup");
  std::vector<double> speedups;
  for (const Query& q : kQueries) {
    if (!only.empty() && std::string(q.text).find(only) == std::string::npos) continue;
    const std::string cmd = rg_list_command(root, q);
    varno::QueryOptions options;
    options.literal = q.literal;
    options.case_insensitive = q.case_insensitive;
    auto matcher = varno::build_search_matcher(q.text, options);
    if (!matcher) {
      std::printf("%-40.40s matcher error: %s\n", q.text, matcher.error().message.c_str());
      continue;
    }

    std::vector<double> rg_ms, index_ms, plan_ms, exec_ms, cpu_ms;
    std::string listing;
    std::size_t candidate_count = 0;
    std::set<std::string> candidate_paths;
    bool failed = false;
    for (int r = 0; r < repeat && !failed; ++r) {
      auto t0 = Clock::now();
      listing = run(cmd);
      rg_ms.push_back(ms_since(t0));

      CountingTarget target;
      varno::SearchContext context;
      context.matcher = &*matcher;
      context.sink = {.max_lines = options.max_lines, .target = &target};
      context.root = root;
      t0 = Clock::now();
      auto plan = varno::plan_query(disk, q.text, options);
      if (plan) {
        const auto t1 = Clock::now();
        (void)varno::execute_plan(*plan, disk);
        exec_ms.push_back(ms_since(t1));
      }
      t0 = Clock::now();
      const double cpu0 = process_cpu_ms();
      auto candidates = varno::find_candidates(disk, q.text, options);
      plan_ms.push_back(ms_since(t0));
      if (!candidates) {
        std::printf("%-40.40s %s\n", q.text, candidates.error().debug().c_str());
        failed = true;
        break;
      }
      varno::verify_candidates(varno::candidate_sequence(*candidates), paths, context, options.index_query_threads,
                               pool);
      index_ms.push_back(ms_since(t0));
      cpu_ms.push_back(process_cpu_ms() - cpu0);
      candidate_count = candidates->size();
      if (r == 0)
        for (varno::DocId doc : *candidates) candidate_paths.insert(std::string(*disk.document_path(doc)));
    }
    if (failed) continue;
    const auto matching = split_lines(listing);
    std::size_t missed = 0;
    for (const std::string& file : matching) missed += !candidate_paths.contains(file);
    const double precision =
        candidate_count ? static_cast<double>(matching.size() - missed) / static_cast<double>(candidate_count) : 1.0;
    const double speedup = percentile(rg_ms, 0.5) / std::max(percentile(index_ms, 0.5), 1e-3);
    speedups.push_back(speedup);
    std::printf("%-40.40s %6zu %6zu %6.2f %4zu %8.1f %8.1f %8.2f %8.2f %8.1f %8.2f %8.2f %6.1fx\n", q.text,
                candidate_count, matching.size(), precision, missed, percentile(rg_ms, 0.5), percentile(rg_ms, 0.95),
                percentile(index_ms, 0.5), percentile(index_ms, 0.95), percentile(cpu_ms, 0.5), percentile(plan_ms, 0.5),
                exec_ms.empty() ? 0.0 : percentile(exec_ms, 0.5), speedup);
  }
  if (!speedups.empty()) std::printf("median speedup over a full rg scan: %.1fx\n", percentile(speedups, 0.5));
  return 0;
}
