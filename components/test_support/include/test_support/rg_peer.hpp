// Test helpers that run the command-line searcher as a reference peer and
// collect our own records for comparison.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/git_fixture.hpp"
#include "index_query/query_options.hpp"
#include "index_query/records.hpp"

namespace varno::testing {

using git::testing::shell_quote;

// Standard output of a shell command; its exit status is the caller's to judge
// (rg exits 1 when nothing matches).
inline std::string run_command(const std::string& cmd) { return git::testing::sh(cmd, true); }

inline std::string base64_decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

inline std::string data_text(const nlohmann::json& j) {
  if (j.contains("text")) return j["text"].get<std::string>();
  return base64_decode(j["bytes"].get<std::string>());
}

// One record in a form both sides can produce: kind, line number, offset,
// line bytes and submatch ranges.
struct Rec {
  std::string kind;
  std::string path;
  std::uint64_t line_number = 0;
  std::uint64_t absolute_offset = 0;
  std::string lines;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> submatches;
  friend bool operator==(const Rec&, const Rec&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rec& r) {
  os << r.kind << " " << r.path << ":" << r.line_number << "@" << r.absolute_offset << " "
     << nlohmann::json(nlohmann::json::binary_t(std::vector<std::uint8_t>(r.lines.begin(), r.lines.end()))).dump()
     << " [";
  for (auto& [m, s, e] : r.submatches) os << "(" << s << "," << e << ")";
  return os << "]";
}

inline std::string rg_flags(const QueryOptions& o) {
  std::string f = "--no-config --json -a";
  if (o.literal) f += " -F";
  if (o.case_insensitive) f += " -i";
  if (o.whole_word) f += " -w";
  if (o.context_before) f += " -B " + std::to_string(o.context_before);
  if (o.context_after) f += " -A " + std::to_string(o.context_after);
  if (o.max_lines) f += " -m " + std::to_string(*o.max_lines);
  return f;
}

// Runs `rg --json` over `files` and returns its match and context records.
inline std::vector<Rec> rg_records(const std::string& pattern, const QueryOptions& o,
                                   const std::vector<std::string>& files) {
  std::string p = o.multiline && !o.literal ? "(?m)" + pattern : pattern;
  std::string cmd = "rg " + rg_flags(o) + " -e " + shell_quote(p);
  for (const std::string& f : files) cmd += " " + shell_quote(f);
  cmd += " 2>/dev/null";
  std::vector<Rec> out;
  std::string text = run_command(cmd);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    auto j = nlohmann::json::parse(text.substr(pos, nl - pos), nullptr, false);
    pos = nl + 1;
    if (j.is_discarded()) continue;
    std::string type = j["type"];
    if (type != "match" && type != "context") continue;
    const auto& d = j["data"];
    Rec r;
    r.kind = type;
    r.path = data_text(d["path"]);
    r.line_number = d["line_number"].get<std::uint64_t>();
    r.absolute_offset = d["absolute_offset"].get<std::uint64_t>();
    r.lines = data_text(d["lines"]);
    for (const auto& s : d["submatches"]) {
      r.submatches.emplace_back(data_text(s["match"]), s["start"].get<std::uint64_t>(), s["end"].get<std::uint64_t>());
    }
    out.push_back(std::move(r));
  }
  return out;
}

inline Rec to_rec(const LineRecord& l, const char* kind) {
  Rec r;
  r.kind = kind;
  r.path = l.path;
  r.line_number = l.line_number.value_or(0);
  r.absolute_offset = l.absolute_offset;
  r.lines = l.lines;
  for (const SubMatch& s : l.submatches) r.submatches.emplace_back(s.match, s.start, s.end);
  return r;
}

// A thread-safe target that keeps every record, with an optional limit on
// submatches (like the streamed collection's maxResults).
class CollectingTarget : public RecordTarget {
 public:
  explicit CollectingTarget(bool begin_end = false, std::uint64_t limit = UINT64_MAX)
      : begin_end_(begin_end), limit_(limit) {}
  bool wants_begin_end() const override { return begin_end_; }
  SinkFlow accept(const JsonMessage& m) override {
    std::lock_guard lock(mu_);
    if (count_ >= limit_) return SinkFlow::Stop;
    messages.push_back(m);
    if (auto* x = std::get_if<JsonMatch>(&m)) count_ += x->submatches.size();
    return count_ < limit_ ? SinkFlow::Continue : SinkFlow::Stop;
  }
  bool is_full() const override {
    std::lock_guard lock(mu_);
    return count_ >= limit_;
  }
  std::vector<Rec> records() const {
    std::vector<Rec> out;
    for (const JsonMessage& m : messages) {
      if (auto* x = std::get_if<JsonMatch>(&m)) out.push_back(to_rec(*x, "match"));
      if (auto* x = std::get_if<JsonContext>(&m)) out.push_back(to_rec(*x, "context"));
    }
    return out;
  }
  std::vector<JsonMessage> messages;

 private:
  bool begin_end_;
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
  mutable std::mutex mu_;
};

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `s` as a pattern that matches it literally.
inline std::string regex_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace varno::testing
