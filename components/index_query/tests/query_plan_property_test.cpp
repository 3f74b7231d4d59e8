// Plans of random queries over this repository's own sources, checked against
// the command-line searcher: every file it lists must be admitted by the plan
// evaluated over that file's n-grams.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <unordered_set>

#include "test_support/index_test_util.hpp"
#include "test_support/rg_peer.hpp"
#include "ngram_index/index_writer.hpp"
#include "ngram_index/ngram.hpp"
#include "index_query/query_index.hpp"
#include "index_query/query_plan.hpp"

namespace varno {
namespace {

using testing::regex_escape;

using Grams = std::unordered_set<std::uint32_t>;

// The documents a plan admits, read from the index's posting lists.
std::set<DocId> candidates(const QueryNode& node, const DiskIndex& index) {
  switch (node.kind) {
    case QueryNode::Kind::Ngrams: {
      std::optional<std::set<DocId>> acc;
      for (std::uint32_t key : node.hashes) {
        auto list = index.posting_list(key);
        EXPECT_TRUE(list);
        std::set<DocId> docs;
        while (auto d = (*list)->next()) docs.insert(*d);
        if (!acc) {
          acc = std::move(docs);
        } else {
          std::set<DocId> both;
          std::set_intersection(acc->begin(), acc->end(), docs.begin(), docs.end(), std::inserter(both, both.end()));
          acc = std::move(both);
        }
      }
      return acc.value_or(std::set<DocId>{});
    }
    case QueryNode::Kind::And: {
      std::optional<std::set<DocId>> acc;
      for (const QueryNode& c : node.children) {
        std::set<DocId> docs = candidates(c, index);
        if (!acc) {
          acc = std::move(docs);
        } else {
          std::set<DocId> both;
          std::set_intersection(acc->begin(), acc->end(), docs.begin(), docs.end(), std::inserter(both, both.end()));
          acc = std::move(both);
        }
      }
      return acc.value_or(std::set<DocId>{});
    }
    case QueryNode::Kind::Or: {
      std::set<DocId> acc;
      for (const QueryNode& c : node.children) {
        std::set<DocId> docs = candidates(c, index);
        acc.insert(docs.begin(), docs.end());
      }
      return acc;
    }
    case QueryNode::Kind::All: {
      std::set<DocId> all;
      for (DocId d = 0; d < index.document_count(); ++d) all.insert(d);
      return all;
    }
    case QueryNode::Kind::Nothing: return {};
  }
  return {};
}

bool admits(const QueryNode& node, const Grams& doc) {
  switch (node.kind) {
    case QueryNode::Kind::Ngrams:
      return std::all_of(node.hashes.begin(), node.hashes.end(), [&](std::uint32_t h) { return doc.contains(h); });
    case QueryNode::Kind::And:
      return std::all_of(node.children.begin(), node.children.end(), [&](const QueryNode& c) { return admits(c, doc); });
    case QueryNode::Kind::Or:
      return std::any_of(node.children.begin(), node.children.end(), [&](const QueryNode& c) { return admits(c, doc); });
    case QueryNode::Kind::All: return true;
    case QueryNode::Kind::Nothing: return false;
  }
  return false;
}

// The n-grams an index build stores for a document: those of each line, the
// line feed (and a carriage return before it) left out.
Grams document_grams(const NgramHasher& hasher, const std::string& content) {
  std::vector<NgramKey> keys;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    std::size_t end = nl == std::string::npos ? content.size() : nl;
    std::size_t line_end = end > pos && content[end - 1] == '\r' ? end - 1 : end;
    hasher.sparse_ngrams(std::string_view(content).substr(pos, line_end - pos), keys);
    pos = end + 1;
  }
  return Grams(keys.begin(), keys.end());
}

TEST(QueryPlanProperty, CandidatesCoverEveryMatchingFile) {
  const std::string root = DORVIL_SOURCE_DIR;
  std::string listing = testing::run_command("git -C " + testing::shell_quote(root) +
                                             " ls-files -- components scripts cmake 2>/dev/null");
  std::vector<std::string> files;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with("_table.cpp") || line.ends_with("tables.cpp")) continue;  // large generated tables
    files.push_back(root + "/" + line);
  }
  ASSERT_GT(files.size(), 20u);

  std::unique_ptr<NgramHasher> hasher = make_sparse_freq_hasher();
  std::vector<std::string> contents;
  std::vector<Grams> grams;
  std::unordered_set<std::uint32_t> all;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    grams.push_back(document_grams(*hasher, text));
    all.insert(grams.back().begin(), grams.back().end());
    contents.push_back(std::move(text));
  }
  HasherPlanSource source(*hasher, [&](std::span<const std::uint32_t> hs) {
    return std::all_of(hs.begin(), hs.end(), [&](std::uint32_t h) { return all.contains(h); });
  });

  // The same documents as an on-disk index, planned and evaluated through it.
  test::ScratchDir cache;
  std::map<std::uint32_t, std::vector<DocId>> postings;
  for (DocId d = 0; d < grams.size(); ++d) {
    for (std::uint32_t key : grams[d]) postings[key].push_back(d);
  }
  for (auto& [key, docs] : postings) std::sort(docs.begin(), docs.end());
  auto it = postings.begin();
  StreamingIndexInput input;
  input.output_dir = cache.path();
  input.commit_sha = test::sha(7);
  input.documents = files;
  input.hasher_id = hasher->id();
  input.ngrams = [&](NgramKey& key, std::vector<DocId>& docs) -> std::expected<bool, IndexError> {
    if (it == postings.end()) return false;
    key = it->first;
    docs = it->second;
    ++it;
    return true;
  };
  auto written = serialize_streaming_with_parent(input);
  ASSERT_TRUE(written) << written.error().message();
  auto index = deserialize_disk_index(*written);
  ASSERT_TRUE(index) << index.error().message();
  IndexPlanSource index_source(**index);
  IndexCandidatePaths index_paths(**index);

  std::mt19937 rng(12345);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // A random piece of a random line, 3 to 24 bytes, never spanning lines.
  auto random_piece = [&]() -> std::string {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string& text = contents[pick(contents.size())];
      if (text.size() < 8) continue;
      std::size_t at = pick(text.size());
      std::size_t len = 3 + pick(22);
      std::string piece = text.substr(at, len);
      piece = piece.substr(0, piece.find('\n'));
      if (piece.size() >= 3 && piece.find('\r') == std::string::npos) return piece;
    }
    return "include";
  };

  std::string file_args;
  for (const std::string& f : files) file_args += " " + testing::shell_quote(f);

  int checked = 0, narrowed = 0;
  for (int i = 0; i < 60; ++i) {
    bool literal = i % 3 == 0;
    bool ci = i % 2 == 1;
    std::string query;
    switch (i % 4) {
      case 0: query = regex_escape(random_piece()); break;
      case 1: query = regex_escape(random_piece()) + ".*" + regex_escape(random_piece()); break;
      case 2: query = regex_escape(random_piece()) + "|" + regex_escape(random_piece()); break;
      case 3: query = "(?:" + regex_escape(random_piece()) + ")\\w*\\s+" + regex_escape(random_piece()); break;
    }
    if (literal) query = random_piece();
    PlanContext ctx{.case_insensitive = ci, .index = source};
    PlanContext index_ctx{.case_insensitive = ci, .index = index_source};
    QueryPlan plan;
    QueryPlan index_plan;
    if (literal) {
      plan = build_query_plan(ctx, query);
      index_plan = build_query_plan(index_ctx, query);
    } else {
      auto parsed = parse_query_regex(query, ctx);
      ASSERT_TRUE(parsed) << query;
      plan = std::move(*parsed);
      index_plan = *parse_query_regex(query, index_ctx);
    }
    EXPECT_EQ(index_plan, plan) << query;
    std::set<std::string> from_index;
    for (DocId d : candidates(index_plan, **index)) from_index.insert(*index_paths.document_path(d));
    std::string cmd = "rg --no-config -l -a" + std::string(literal ? " -F" : "") + (ci ? " -i" : "") + " -e " +
                      testing::shell_quote(query) + " --" + file_args + " 2>/dev/null";
    std::istringstream listed(testing::run_command(cmd));
    std::set<std::string> matching;
    for (std::string line; std::getline(listed, line);) matching.insert(line);
    std::size_t admitted_count = 0;
    for (const std::string& f : matching) {
      EXPECT_TRUE(from_index.contains(f)) << "query " << query << " misses " << f << " in the index";
    }
    for (std::size_t d = 0; d < files.size(); ++d) {
      bool admitted = admits(plan, grams[d]);
      EXPECT_EQ(admitted, from_index.contains(files[d])) << query;
      admitted_count += admitted;
      EXPECT_TRUE(admitted || !matching.contains(files[d]))
          << "query " << query << (ci ? " (case-insensitive)" : "") << " misses " << files[d] << "\nplan "
          << to_string(plan);
    }
    ++checked;
    if (admitted_count < files.size()) ++narrowed;
  }
  EXPECT_EQ(checked, 60);
  EXPECT_GT(narrowed, 30);  // the plans do narrow the search
}

}  // namespace
}  // namespace varno
