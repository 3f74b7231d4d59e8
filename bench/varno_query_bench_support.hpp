// What the two query benchmarks share: the rg side of the comparison, the
// result target that stops at the query entry's default result limit, and
// the latency summary.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "index_query/records.hpp"

namespace varno_bench {

struct Query {
  const char* text;
  bool literal;
  bool case_insensitive;
};

// Standard output of a shell command.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// `rg -l` over the whole tree with the query's flags.
inline std::string rg_list_command(const std::string& root, const Query& q) {
  const std::string flags =
      std::string(" --no-config -a") + (q.literal ? " -F" : "") + (q.case_insensitive ? " -i" : "");
  return "cd " + quote(root) + " && rg -l" + flags + " -e " + quote(q.text) + " 2>/dev/null";
}

// Counts records the way the streamed collection does: submatches up to the
// query entry's default result limit.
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

// Precondition: `v` is not empty.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace varno_bench
