#include <gtest/gtest.h>

#include "index_manager/manager_error.hpp"
#include "index_query/query_error.hpp"
#include "index_query/query_options.hpp"

namespace varno {
namespace {

TEST(QueryError, TextsAndSources) {
  EXPECT_EQ(QueryError::no_index().message(), "the index is not currently available");
  EXPECT_EQ(QueryError::busy().message(), "the index is busy");
  EXPECT_EQ(QueryError::unsupported().message(), "cannot use the grep cache to perform this query");
  EXPECT_EQ(QueryError::too_many_case_permutations().message(), "query has too many case permutations");
  auto index = QueryError::index(ErrorCause::from_message("regex parse error:\n    (\n    ^\nerror: unclosed group"));
  EXPECT_EQ(index.message(), "error during index query");
  EXPECT_EQ(index.kind(), QueryError::Kind::Index);
  ASSERT_NE(index.source(), nullptr);
  EXPECT_TRUE(index.source()->message.ends_with("unclosed group"));
  EXPECT_EQ(index.debug(), "Index(\"regex parse error:\\n    (\\n    ^\\nerror: unclosed group\")");
  auto regex = QueryError::regex(ErrorCause::from_message("bad"));
  EXPECT_EQ(regex.message(), "error when parsing regular expression");
  EXPECT_EQ(regex.debug(), "Regex(\"bad\")");
  EXPECT_EQ(QueryError::busy().source(), nullptr);
  EXPECT_EQ(static_cast<int>(QueryError::Kind::Index), 4);
  EXPECT_EQ(static_cast<int>(QueryError::Kind::Regex), 5);
}

TEST(IndexManagerError, TextsDebugAndSources) {
  EXPECT_EQ(IndexManagerError::too_large(12000).message(), "index is too large to fit in memory (12000 documents)");
  EXPECT_EQ(IndexManagerError::too_many_untracked(1200).message(),
            "repository has too many untracked files to be kept in sync (1200 untracked)");
  EXPECT_EQ(IndexManagerError::too_many_untracked(1200).debug(), "TooManyUntracked(1200)");
  EXPECT_EQ(IndexManagerError::no_index_found().message(), "no indexes available on disk");
  EXPECT_EQ(IndexManagerError::no_index_found().source(), nullptr);

  ErrorCause root = ErrorCause::from_message("disk full");
  ErrorCause inner = ErrorCause::from_message("write failed");
  inner.source = std::make_shared<ErrorCause>(root);
  auto failed = IndexManagerError::failed(inner);
  EXPECT_EQ(failed.message(), "failed to reset index");
  ASSERT_NE(failed.source(), nullptr);
  EXPECT_EQ(failed.source()->message, "disk full");  // the inner error's own cause
  EXPECT_EQ(failed.debug(), "Failed(\"write failed\")");

  auto git = IndexManagerError::git(ErrorCause::from_message("not a repository"));
  EXPECT_EQ(git.message(), "failed to open Git repository");
  EXPECT_EQ(git.source()->message, "not a repository");
}

TEST(QueryOptions, DebugForm) {
  QueryOptions o;
  o.includes = {"*.rs"};
  EXPECT_EQ(debug_string(o),
            "QueryOptions { literal: true, case_insensitive: false, whole_word: false, multiline: false, "
            "context_before: 0, context_after: 0, max_lines: Some(100), filter_path: None, includes: [\"*.rs\"], "
            "excludes: [], index_query_threads: 8 }");
}

}  // namespace
}  // namespace varno
