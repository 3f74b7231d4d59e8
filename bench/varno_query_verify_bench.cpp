// Candidate verification latency on a real tree, side by side with rg.
//
// For each query the candidate set is what a perfect index would hand over:
// the files `rg -l` lists. The bench times (a) rg scanning the whole tree
// for the same query and (b) our verification of those candidates with the
// query path's settings (8 workers, 100 lines per file, 20000 results),
// several runs each, and prints p50/p95 and the candidate count.
//
// Usage: varno_query_verify_bench ROOT [--repeat N] [--only SUBSTRING]
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "varno/verify_candidates.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Query {
  const char* text;
  bool literal;
  bool case_insensitive;
};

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

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Counts records the way the streamed collection does: submatches up to a limit.
class CountingTarget : public varno::RecordTarget {
 public:
  bool wants_begin_end() const override { return false; }
  varno::SinkFlow accept(const varno::JsonMessage& m) override {
    if (auto* match = std::get_if<varno::JsonMatch>(&m)) {
      std::uint64_t now = count_.fetch_add(match->submatches.size()) + match->submatches.size();
      return now < kLimit ? varno::SinkFlow::Continue : varno::SinkFlow::Stop;
    }
    return varno::SinkFlow::Continue;
  }
  bool is_full() const override { return count_.load() >= kLimit; }
  std::uint64_t count() const { return count_.load(); }

 private:
  static constexpr std::uint64_t kLimit = 20000;
  std::atomic<std::uint64_t> count_{0};
};

struct Paths : varno::CandidatePaths {
  std::vector<std::string> paths;
  std::optional<std::string> document_path(varno::DocId id) const override {
    if (id >= paths.size()) return std::nullopt;
    return paths[id];
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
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
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }
  tbb::task_arena pool(16);
  std::printf("%-44s %8s %9s %9s %9s %9s %8s\n", "query", "cands", "rg p50", "rg p95", "ver p50", "ver p95",
              "speedup");
  std::vector<double> ratios;
  for (const Query& q : kQueries) {
    if (!only.empty() && std::string(q.text).find(only) == std::string::npos) continue;
    std::string flags = std::string(" --no-config -a") + (q.literal ? " -F" : "") + (q.case_insensitive ? " -i" : "");
    std::string cmd = "cd " + quote(root) + " && rg -l" + flags + " -e " + quote(q.text) + " 2>/dev/null";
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
