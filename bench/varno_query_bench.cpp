// Index query latency on a real tree, side by side with rg in the same run.
//
// Builds an on-disk index of the tree's tracked files once (kept in OUT_DIR
// and reused), then for each query of a fixed set times (a) `rg -l` scanning
// the whole tree and (b) the index path: planning, posting-list evaluation
// and verification of the candidates with the query entry's settings (8
// workers, 100 lines per file, 20000 results). Prints p50/p95 of both, the
// median time of planning with plan evaluation and of plan evaluation alone,
// the candidates verified, the files rg lists, precision (matching files /
// candidates) and files rg lists that the candidates miss (files the index
// left out: too large, binary or minified).
//
// Usage: varno_query_bench ROOT OUT_DIR [--repeat N] [--only SUBSTRING]
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "varno/disk_index.hpp"
#include "varno/index_dir.hpp"
#include "varno/index_writer.hpp"
#include "varno/ngram.hpp"
#include "varno/plan_exec.hpp"
#include "varno/query_exec.hpp"
#include "varno/regex_matcher.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Query {
  const char* text;
  bool literal;
  bool case_insensitive;
};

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

bool read_whole(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = std::move(s).str();
  return true;
}

// The keys an index build files for `text`, ascending and distinct; empty
// for a document a build leaves out (too large, binary, minified).
void document_keys(const varno::NgramHasher& hasher, const std::string& text, std::vector<varno::NgramKey>& keys) {
  keys.clear();
  if (text.empty() || text.size() > 2 * 1024 * 1024 || text.find('\0') != std::string::npos) return;
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::size_t line_end = end > pos && text[end - 1] == '\r' ? end - 1 : end;
    hasher.sparse_ngrams(std::string_view(text).substr(pos, line_end - pos), keys);
    ++lines;
    pos = end + 1;
  }
  if (text.size() / lines > 1024) {
    keys.clear();
    return;
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// Writes the index of `files` under `root` in key partitions, so that only
// one partition's (key, document) pairs are held at a time.
std::expected<varno::DiskIndexPath, varno::IndexError> build_index(const fs::path& root,
                                                                   const std::vector<std::string>& files,
                                                                   const fs::path& out_dir,
                                                                   const varno::CommitSha& commit) {
  constexpr unsigned kPartitionBits = 4;
  auto hasher = varno::make_sparse_freq_hasher();
  std::vector<std::uint64_t> pairs;  // key << 32 | doc, of the current partition
  std::size_t pair_pos = 0;
  unsigned partition = 0;

  auto fill_partition = [&](unsigned p) {
    tbb::enumerable_thread_specific<std::vector<std::uint64_t>> local;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size(), 64), [&](const auto& range) {
      auto& out = local.local();
      std::string text;
      std::vector<varno::NgramKey> keys;
      for (std::size_t doc = range.begin(); doc < range.end(); ++doc) {
        if (!read_whole(root / files[doc], text)) continue;
        document_keys(*hasher, text, keys);
        for (varno::NgramKey key : keys)
          if ((key >> (32 - kPartitionBits)) == p) out.push_back(std::uint64_t{key} << 32 | doc);
      }
    });
    pairs.clear();
    for (auto& part : local) pairs.insert(pairs.end(), part.begin(), part.end());
    tbb::parallel_sort(pairs.begin(), pairs.end());
    pair_pos = 0;
  };

  varno::StreamingIndexInput input;
  input.output_dir = out_dir;
  input.commit_sha = commit;
  input.commit_git_revision = 1;
  input.documents = files;
  input.hasher_id = varno::kSparseFreqId;
  fill_partition(0);
  input.ngrams = [&](varno::NgramKey& key,
                     std::vector<varno::DocId>& ids) -> std::expected<bool, varno::IndexError> {
    while (pair_pos >= pairs.size()) {
      if (++partition >= (1u << kPartitionBits)) return false;
      std::fprintf(stderr, "\rindexing: partition %u of %u", partition + 1, 1u << kPartitionBits);
      fill_partition(partition);
    }
    key = static_cast<varno::NgramKey>(pairs[pair_pos] >> 32);
    ids.clear();
    while (pair_pos < pairs.size() && static_cast<varno::NgramKey>(pairs[pair_pos] >> 32) == key)
      ids.push_back(static_cast<varno::DocId>(pairs[pair_pos++]));
    return true;
  };
  auto path = varno::serialize_streaming_with_parent(input);
  std::fprintf(stderr, "\n");
  return path;
}

// Counts submatches up to the query entry's default result limit.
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

 private:
  static constexpr std::uint64_t kLimit = 20000;
  std::atomic<std::uint64_t> count_{0};
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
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
    auto files = split_lines(run("git -C " + quote(root) + " ls-files -z"), '\0');
    const auto t0 = Clock::now();
    auto path = build_index(root, files, out_dir, *commit);
    if (!path) {
      std::fprintf(stderr, "index build failed: %s\n", path.error().to_string().c_str());
      return 1;
    }
    std::fprintf(stderr, "indexed %zu files in %.1f s\n", files.size(), ms_since(t0) / 1000);
    index = varno::deserialize_disk_index(*path);
    if (!index) {
      std::fprintf(stderr, "cannot open the index: %s\n", index.error().to_string().c_str());
      return 1;
    }
  }
  const varno::DiskIndex& disk = **index;
  std::printf("index: %u documents\n", disk.document_count());

  tbb::task_arena pool(16);
  varno::IndexCandidatePaths paths(disk);
  std::printf("%-40s %6s %6s %6s %4s %8s %8s %8s %8s %8s %8s %7s\n", "query", "cands", "rg", "prec", "miss",
              "rg p50", "rg p95", "idx p50", "idx p95", "plan+ex", "exec", "speedup");
  std::vector<double> speedups;
  for (const Query& q : kQueries) {
    if (!only.empty() && std::string(q.text).find(only) == std::string::npos) continue;
    const std::string flags =
        std::string(" --no-config -a") + (q.literal ? " -F" : "") + (q.case_insensitive ? " -i" : "");
    const std::string cmd = "cd " + quote(root) + " && rg -l" + flags + " -e " + quote(q.text) + " 2>/dev/null";
    varno::QueryOptions options;
    options.literal = q.literal;
    options.case_insensitive = q.case_insensitive;
    auto matcher = varno::build_search_matcher(q.text, options);
    if (!matcher) {
      std::printf("%-40.40s matcher error: %s\n", q.text, matcher.error().message.c_str());
      continue;
    }

    std::vector<double> rg_ms, index_ms, plan_ms, exec_ms;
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
    std::printf("%-40.40s %6zu %6zu %6.2f %4zu %8.1f %8.1f %8.2f %8.2f %8.2f %8.2f %6.1fx\n", q.text,
                candidate_count, matching.size(), precision, missed, percentile(rg_ms, 0.5), percentile(rg_ms, 0.95),
                percentile(index_ms, 0.5), percentile(index_ms, 0.95), percentile(plan_ms, 0.5),
                exec_ms.empty() ? 0.0 : percentile(exec_ms, 0.5), speedup);
  }
  if (!speedups.empty()) std::printf("median speedup over a full rg scan: %.1fx\n", percentile(speedups, 0.5));
  return 0;
}
