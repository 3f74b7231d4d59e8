#include <git2.h>
#include <gtest/gtest.h>

#include "git_access/commit_queries.hpp"
#include "git_access/git_repository.hpp"

namespace varno::git {
namespace {

TEST(Libgit2ErrorText, NamesClassAndCodeWhereLibgit2HasNames) {
  ensure_git_library();
  git_error_set_str(GIT_ERROR_ODB, "object not found");
  EXPECT_EQ(libgit2_error_text(GIT_ENOTFOUND), "object not found; class=Odb (9); code=NotFound (-3)");
  git_error_set_str(GIT_ERROR_HTTP, "bad");
  EXPECT_EQ(libgit2_error_text(-37), "bad; class=Http (34); code=Timeout (-37)");
  EXPECT_EQ(libgit2_error_text(-33), "bad; class=Http (34); code=HashsumMismatch (-33)");
  // The generic codes and those between the named ranges add nothing.
  EXPECT_EQ(libgit2_error_text(-1), "bad; class=Http (34)");
  EXPECT_EQ(libgit2_error_text(-23), "bad; class=Http (34)");
  git_error_set_str(GIT_ERROR_NOMEMORY, "oom");
  EXPECT_EQ(libgit2_error_text(-22), "oom; class=NoMemory (1); code=Uncommitted (-22)");
  git_error_clear();
  EXPECT_EQ(libgit2_error_text(-1), "an unknown git error occurred");
}

}  // namespace
}  // namespace varno::git
