#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "git_access/git_repository.hpp"
#include "test_support/git_fixture.hpp"

namespace varno::git {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::shell_quote;

std::string loose_path(const GitRepo& repo, const std::string& hex) {
  return (fs::canonical(repo.root() / ".git/objects") / hex.substr(0, 2) / hex.substr(2)).string();
}

void plant(const std::string& path, bool fifo) {
  fs::remove(path);
  if (fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  } else {
    fs::create_symlink("/dev/zero", path);
  }
}

// The text of a read through the handle: its bytes, or libgit2's error.
std::string read_through(git_repository& repo, const std::string& hex, std::size_t length = GIT_OID_HEXSZ) {
  git_odb* raw_odb = nullptr;
  if (git_repository_odb(&raw_odb, &repo) < 0) return "no object database";
  Odb odb(raw_odb);
  git_oid id;
  if (git_oid_fromstrn(&id, hex.data(), length) < 0) return "bad id";
  git_odb_object* raw = nullptr;
  const int rc = length == GIT_OID_HEXSZ ? git_odb_read(&raw, odb.get(), &id)
                                         : git_odb_read_prefix(&raw, odb.get(), &id, length);
  if (rc < 0) return git_error_last() != nullptr ? git_error_last()->message : "failed";
  OdbObject object(raw);
  return std::string(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));
}

std::string header_through(git_repository& repo, const std::string& hex) {
  git_odb* raw_odb = nullptr;
  if (git_repository_odb(&raw_odb, &repo) < 0) return "no object database";
  Odb odb(raw_odb);
  git_oid id;
  git_oid_fromstr(&id, hex.c_str());
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, odb.get(), &id) < 0)
    return git_error_last() != nullptr ? git_error_last()->message : "failed";
  return std::to_string(size);
}

// A loose object planted as a FIFO or a link to a device fails its reads at
// once, naming it, by full and by abbreviated id, in the repository and in
// an alternate; every other object reads as git wrote it.
TEST(CheckedObjectDatabase, PlantedLooseObjectsFailTheirReadsNamingThem) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
    GitRepo repo;
    repo.write("a.txt", "alpha\n");
    repo.write("b.txt", "beta\n");
    repo.commit_all();
    const std::string a = repo.rev("HEAD:a.txt").hex();
    const std::string b = repo.rev("HEAD:b.txt").hex();
    Repository handle = repo.open();
    ASSERT_TRUE(handle);
    EXPECT_EQ(read_through(*handle, a), repo.git("cat-file blob " + a));

    const std::string path = loose_path(repo, a);
    plant(path, fifo);
    const std::string refused = "not a regular file: " + path;
    EXPECT_EQ(read_through(*handle, a), refused);
    EXPECT_EQ(read_through(*handle, a, 7), refused);
    EXPECT_EQ(header_through(*handle, a), refused);
    EXPECT_EQ(read_through(*handle, b), "beta\n");

    // Borrowed through an alternate, it is named where it lies.
    GitRepo borrower;
    testing::sh("echo " + shell_quote(fs::canonical(repo.root() / ".git/objects").string()) + " > " +
                shell_quote((borrower.root() / ".git/objects/info/alternates").string()));
    Repository borrowed = borrower.open();
    ASSERT_TRUE(borrowed);
    EXPECT_EQ(read_through(*borrowed, a), refused);
    EXPECT_EQ(read_through(*borrowed, b), "beta\n");
  }
}

// Objects written through the handle land where git finds them, and packed
// objects still read.
TEST(CheckedObjectDatabase, WritesAndPacksGoThroughLibgit2sOwnBackends) {
  GitRepo repo;
  repo.write("a.txt", "alpha\n");
  repo.commit_all();
  repo.git("repack -q -a -d");
  Repository handle = repo.open();
  ASSERT_TRUE(handle);
  const std::string a = repo.rev("HEAD:a.txt").hex();
  EXPECT_EQ(read_through(*handle, a), "alpha\n");

  git_odb* raw_odb = nullptr;
  ASSERT_EQ(git_repository_odb(&raw_odb, handle.get()), 0);
  Odb odb(raw_odb);
  git_oid written;
  const std::string text = "written through the handle\n";
  ASSERT_EQ(git_odb_write(&written, odb.get(), text.data(), text.size(), GIT_OBJECT_BLOB), 0);
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &written);
  EXPECT_EQ(repo.git(std::string("cat-file blob ") + hex), text);
  EXPECT_TRUE(fs::is_regular_file(loose_path(repo, hex)));
}

}  // namespace
}  // namespace varno::git
