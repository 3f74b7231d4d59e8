// Helpers of the index building tests: building a repository's index into a
// scratch cache, opening it, and asking an index which documents may hold a
// literal (all covering n-grams present).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/git_fixture.hpp"
#include "ngram_index/disk_index.hpp"
#include "index_build/index_builder.hpp"
#include "index_build/index_worker_pool.hpp"

namespace varno::testing {

// Paths of the documents of `index` whose posting lists hold every covering
// n-gram of `literal` (for a literal of 3 bytes or more), leaving out the
// numbers in `stale` (base documents an overlay superseded, which a search
// never reports).
inline std::set<std::string> candidate_paths(const DiskIndex& index, std::string_view literal,
                                             std::span<const DocId> stale = {}) {
  const auto keys = index.hasher().covering_ngrams(literal);
  std::vector<DocId> docs;
  bool first = true;
  for (NgramKey key : keys) {
    auto list = index.posting_list(key);
    EXPECT_TRUE(list.has_value());
    if (!list) return {};
    std::vector<DocId> values;
    while (auto doc = (*list)->next()) values.push_back(*doc);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << "posting list not ascending";
    if (first) {
      docs = std::move(values);
      first = false;
    } else {
      std::vector<DocId> both;
      std::set_intersection(docs.begin(), docs.end(), values.begin(), values.end(), std::back_inserter(both));
      docs = std::move(both);
    }
  }
  std::set<std::string> paths;
  for (DocId doc : docs)
    if (std::binary_search(stale.begin(), stale.end(), doc)) continue;
    else if (auto path = index.document_path(doc)) paths.emplace(*path);
  return paths;
}

inline std::set<std::string> all_paths(const DiskIndex& index) {
  std::set<std::string> paths;
  auto it = index.documents();
  while (auto doc = it->next()) paths.emplace(doc->second);
  return paths;
}

inline std::set<std::string> lines_to_set(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.insert(line);
  return out;
}

// Builds the index of `commit` of `repo` into `cache` and opens it.
inline DiskIndexPtr build_and_open(git_repository& repo, const git::Oid& commit, const std::filesystem::path& cache,
                                   IndexWorkerPool& pool, std::size_t* count = nullptr,
                                   const BuildFileFilter& filter = accept_all_files()) {
  IndexBuilder builder(commit, make_sparse_freq_hasher(), false);
  auto built = builder.build_with_git(repo, filter, pool);
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message());
  if (count && built) *count = *built;
  auto path = std::move(builder).serialize(cache, 1);
  EXPECT_TRUE(path.has_value()) << (path ? "" : path.error().to_string());
  if (!path) return nullptr;
  auto opened = deserialize_disk_index(*path);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
  return opened ? std::move(*opened) : nullptr;
}

}  // namespace varno::testing
