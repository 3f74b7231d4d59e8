// The writer fed records encoded upstream in batches: the same files as fed
// one list at a time, and the same checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "test_support/index_test_util.hpp"
#include "ngram_index/index_writer.hpp"
#include "ngram_index/ngram.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::sha;
using Postings = std::map<NgramKey, std::vector<DocId>>;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

StreamingIndexInput input_for(const fs::path& cache, const std::vector<std::string>& docs) {
  StreamingIndexInput in;
  in.output_dir = cache;
  in.commit_sha = sha(7);
  in.commit_git_revision = 3;
  in.documents = docs;
  in.hasher_id = kSparseFreqId;
  return in;
}

// Splits `postings` into batches of the given sizes (cycled), each list
// encoded as the writer would, unsorted lists included.
std::vector<EncodedPostingBatch> batches_of(const Postings& postings, std::vector<std::size_t> sizes) {
  std::vector<EncodedPostingBatch> out;
  std::size_t next_size = 0;
  for (const auto& [key, ids] : postings) {
    if (out.empty() || out.back().keys.size() >= sizes[next_size % sizes.size()]) {
      if (!out.empty()) ++next_size;
      out.emplace_back();
    }
    auto& batch = out.back();
    std::vector<DocId> copy = ids;
    const std::size_t before = batch.records.size();
    index_format::encode_posting_record(copy, batch.records);
    batch.keys.push_back(key);
    batch.lengths.push_back(batch.records.size() - before);
    batch.postings += ids.size();
  }
  return out;
}

EncodedNgramStream stream_of(std::vector<EncodedPostingBatch> batches) {
  auto shared = std::make_shared<std::vector<EncodedPostingBatch>>(std::move(batches));
  auto next = std::make_shared<std::size_t>(0);
  return [shared, next](EncodedPostingBatch& batch) -> std::expected<bool, IndexError> {
    if (*next == shared->size()) return false;
    batch = (*shared)[(*next)++];
    return true;
  };
}

TEST(IndexWriterBatches, WriteTheSameFilesAsOneListAtATime) {
  std::mt19937 rng(11);
  std::vector<std::string> docs;
  for (int i = 0; i < 40; ++i) docs.push_back("dir/file" + std::to_string(i) + ".c");
  Postings postings;
  for (int i = 0; i < 500; ++i) {
    auto& ids = postings[rng()];
    const std::size_t n = 1 + rng() % 12;
    for (std::size_t k = 0; k < n; ++k) ids.push_back(rng() % docs.size());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::shuffle(ids.begin(), ids.end(), rng);  // lists in finishing order
  }

  ScratchDir one, batched;
  auto in = input_for(one.path(), docs);
  auto it = postings.begin();
  in.ngrams = [&](NgramKey& key, std::vector<DocId>& ids) -> std::expected<bool, IndexError> {
    if (it == postings.end()) return false;
    key = it->first;
    ids = it->second;
    ++it;
    return true;
  };
  auto expected = serialize_streaming_with_parent(in);
  ASSERT_TRUE(expected) << expected.error().to_string();

  for (const std::vector<std::size_t>& sizes : {std::vector<std::size_t>{1}, {7, 0, 100}, {1000}}) {
    fs::remove_all(batched.path());
    fs::create_directories(batched.path());
    auto in2 = input_for(batched.path(), docs);
    in2.encoded_ngrams = stream_of(batches_of(postings, sizes));
    in2.ngram_count_hint = postings.size();
    auto written = serialize_streaming_with_parent(in2);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(file_bytes(written->postings_bin_path()), file_bytes(expected->postings_bin_path()));
    EXPECT_EQ(file_bytes(written->index_bin_path()), file_bytes(expected->index_bin_path()));
  }
}

TEST(IndexWriterBatches, KeysOutOfOrderAcrossBatchesFailAndLeaveNothing) {
  ScratchDir scratch;
  const std::vector<std::string> docs = {"a"};
  auto batches = batches_of(Postings{{5, {0}}, {9, {0}}}, {1});
  auto again = batches_of(Postings{{9, {0}}, {12, {0}}}, {2});
  batches.push_back(again.front());
  auto in = input_for(scratch.path(), docs);
  in.encoded_ngrams = stream_of(std::move(batches));
  auto r = serialize_streaming_with_parent(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "n-gram keys must be strictly ascending (9 after 9)");
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

}  // namespace
}  // namespace varno
