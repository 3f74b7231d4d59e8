// The query path from text to records over a real on-disk index of this
// repository's sources, checked against rg: the candidates cover every file
// rg lists, and verifying them gives rg's records.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "test_support/index_test_util.hpp"
#include "plan_exec_fake_index.hpp"
#include "test_support/rg_peer.hpp"
#include "ngram_index/index_writer.hpp"
#include "index_query/query_exec.hpp"
#include "index_query/search_matcher.hpp"

namespace varno {
namespace {

using testing::regex_escape;

namespace fs = std::filesystem;

class QueryExec : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::string(DORVIL_SOURCE_DIR);
    files_ = new std::vector<std::string>;
    contents_ = new std::vector<std::string>;
    std::istringstream listing(testing::run_command("git -C " + testing::shell_quote(*root_) +
                                                    " ls-files -- components/ngram_index components/index_build"
                                                    " components/index_query components/base cmake scripts"));
    for (std::string line; std::getline(listing, line);) {
      if (line.ends_with("_table.cpp") || line.ends_with("tables.cpp")) continue;  // large generated tables
      if (!fs::is_regular_file(*root_ + "/" + line)) continue;
      files_->push_back(line);
    }
    // The n-grams of each line, as an index build files them.
    auto hasher = make_sparse_freq_hasher();
    std::map<NgramKey, std::vector<DocId>> postings;
    std::vector<NgramKey> keys;
    for (DocId doc = 0; doc < files_->size(); ++doc) {
      std::ifstream in(*root_ + "/" + (*files_)[doc], std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      keys.clear();
      for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::size_t line_end = end > pos && text[end - 1] == '\r' ? end - 1 : end;
        hasher->sparse_ngrams(std::string_view(text).substr(pos, line_end - pos), keys);
        pos = end + 1;
      }
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      for (NgramKey key : keys) postings[key].push_back(doc);
      contents_->push_back(std::move(text));
    }
    cache_ = new test::ScratchDir;
    auto it = postings.begin();
    StreamingIndexInput input;
    input.output_dir = cache_->path();
    input.commit_sha = test::sha(7);
    input.commit_git_revision = 1;
    input.documents = *files_;
    input.hasher_id = kSparseFreqId;
    input.ngrams = [&](NgramKey& key, std::vector<DocId>& ids) -> std::expected<bool, IndexError> {
      if (it == postings.end()) return false;
      key = it->first;
      ids = it->second;
      ++it;
      return true;
    };
    auto path = serialize_streaming_with_parent(input);
    if (!path) {
      ADD_FAILURE() << path.error().to_string();
      return;
    }
    auto index = deserialize_disk_index(*path);
    if (!index) {
      ADD_FAILURE() << index.error().to_string();
      return;
    }
    index_ = index->release();
  }
  static void TearDownTestSuite() {
    delete index_;
    delete cache_;
    delete contents_;
    delete files_;
    delete root_;
  }

  void SetUp() override { ASSERT_NE(index_, nullptr); }

  static std::set<std::string> rg_files(const std::string& query, const QueryOptions& o) {
    std::string cmd = "cd " + testing::shell_quote(*root_) + " && rg --no-config -l -a" + (o.literal ? " -F" : "") +
                      (o.case_insensitive ? " -i" : "") + " -e " + testing::shell_quote(query) + " --";
    for (const std::string& f : *files_) cmd += " " + testing::shell_quote(f);
    std::istringstream listed(testing::run_command(cmd + " 2>/dev/null"));
    std::set<std::string> out;
    for (std::string line; std::getline(listed, line);) out.insert(line);
    return out;
  }

  static std::vector<testing::Rec> sorted_by_path(std::vector<testing::Rec> records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const testing::Rec& a, const testing::Rec& b) { return a.path < b.path; });
    return records;
  }

  // Candidates of the index, verified: the records of the whole query path.
  static std::vector<testing::Rec> query_records(const std::string& query, const QueryOptions& o) {
    auto candidates = find_candidates(*index_, query, o);
    EXPECT_TRUE(candidates) << query << ": " << (candidates ? "" : candidates.error().debug());
    if (!candidates) return {};
    auto matcher = build_search_matcher(query, o);
    EXPECT_TRUE(matcher);
    if (!matcher) return {};
    testing::CollectingTarget target;
    SearchContext context;
    context.sink = SinkConfig{.max_lines = o.max_lines, .target = &target};
    context.matcher = &*matcher;
    context.searcher = SearcherConfig{o.context_before, o.context_after};
    context.root = *root_;
    IndexCandidatePaths paths(*index_);
    tbb::task_arena pool(4);
    verify_candidates(candidate_sequence(*candidates), paths, context, o.index_query_threads, pool);
    return sorted_by_path(target.records());
  }

  static std::vector<std::string> absolute_files() {
    std::vector<std::string> out;
    for (const std::string& f : *files_) out.push_back(*root_ + "/" + f);
    return out;
  }

  static std::string* root_;
  static std::vector<std::string>* files_;
  static std::vector<std::string>* contents_;
  static test::ScratchDir* cache_;
  static DiskIndex* index_;
};

std::string* QueryExec::root_ = nullptr;
std::vector<std::string>* QueryExec::files_ = nullptr;
std::vector<std::string>* QueryExec::contents_ = nullptr;
test::ScratchDir* QueryExec::cache_ = nullptr;
DiskIndex* QueryExec::index_ = nullptr;

TEST_F(QueryExec, CandidatesCoverEveryFileRgLists) {
  std::mt19937 rng(2026);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto random_piece = [&]() -> std::string {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string& text = (*contents_)[pick(contents_->size())];
      if (text.size() < 8) continue;
      std::string piece = text.substr(pick(text.size()), 3 + pick(20));
      piece = piece.substr(0, piece.find('\n'));
      if (piece.size() >= 3 && piece.find('\r') == std::string::npos) return piece;
    }
    return "include";
  };
  int narrowed = 0;
  for (int i = 0; i < 40; ++i) {
    QueryOptions o;
    o.literal = i % 3 == 0;
    o.case_insensitive = i % 2 == 1;
    std::string query = random_piece();
    if (!o.literal) {
      switch (i % 4) {
        case 0: query = regex_escape(query); break;
        case 1: query = regex_escape(query) + ".*" + regex_escape(random_piece()); break;
        case 2: query = regex_escape(query) + "|" + regex_escape(random_piece()); break;
        case 3: query = "(?:" + regex_escape(query) + ")\\w*\\s*" + regex_escape(random_piece()); break;
      }
    }
    auto candidates = find_candidates(*index_, query, o);
    if (!candidates) {
      EXPECT_EQ(candidates.error().kind(), QueryError::Kind::Unsupported) << query;
      continue;
    }
    EXPECT_TRUE(std::is_sorted(candidates->begin(), candidates->end()));
    std::set<std::string> paths;
    for (DocId doc : *candidates) paths.insert(std::string(*index_->document_path(doc)));
    for (const std::string& file : rg_files(query, o))
      EXPECT_TRUE(paths.contains(file)) << "query " << query << (o.case_insensitive ? " (-i)" : "") << " misses "
                                        << file;
    if (paths.size() < files_->size() / 2) ++narrowed;
  }
  EXPECT_GT(narrowed, 20);
}

TEST_F(QueryExec, RecordsEqualRg) {
  struct Case {
    const char* query;
    QueryOptions options;
  };
  QueryOptions literal;
  literal.max_lines = std::nullopt;
  QueryOptions regex = literal;
  regex.literal = false;
  QueryOptions insensitive = literal;
  insensitive.case_insensitive = true;
  QueryOptions word = regex;
  word.whole_word = true;
  QueryOptions regex_insensitive = regex;
  regex_insensitive.case_insensitive = true;
  QueryOptions context = literal;
  context.context_before = 2;
  context.context_after = 1;
  context.max_lines = 3;
  const std::vector<Case> cases = {
      {"execute_plan", literal},
      {"intersect_sorted_posting_lists", context},
      {"posting_list\\(\\w+\\)", regex},
      {"QUERYERROR::KIND", insensitive},
      {"index", word},
      {"gallop|missing", regex_insensitive},
      {"LOG_(DEBUG|TRACE)\\(kTarget", regex},
  };
  for (const Case& c : cases) {
    const auto ours = query_records(c.query, c.options);
    EXPECT_FALSE(ours.empty()) << c.query;
    EXPECT_EQ(ours, sorted_by_path(testing::rg_records(c.query, c.options, absolute_files()))) << c.query;
  }
}

TEST_F(QueryExec, Errors) {
  QueryOptions regex;
  regex.literal = false;
  auto unparsable = find_candidates(*index_, "foo(bar", regex);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind(), QueryError::Kind::Index);
  EXPECT_EQ(unparsable.error().message(), "error during index query");
  ASSERT_NE(unparsable.error().source(), nullptr);
  EXPECT_NE(unparsable.error().source()->message.find("unclosed group"), std::string::npos)
      << unparsable.error().source()->message;

  for (const char* open : {".", "a|\\w+", "x*"}) {
    auto all = find_candidates(*index_, open, regex);
    ASSERT_FALSE(all) << open;
    EXPECT_EQ(all.error().kind(), QueryError::Kind::Unsupported) << open;
  }
  // A literal too short for an n-gram cannot be served either.
  auto short_literal = find_candidates(*index_, "a", QueryOptions{});
  ASSERT_FALSE(short_literal);
  EXPECT_EQ(short_literal.error().kind(), QueryError::Kind::Unsupported);

  test::FakeIndex failing;
  failing.fail_all = true;
  auto failed = find_candidates(failing, "posting lists", QueryOptions{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), QueryError::Kind::Index);
  EXPECT_EQ(failed.error().source()->message, "posting read failed");
}

}  // namespace
}  // namespace varno
