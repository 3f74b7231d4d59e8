// Test helpers: throw-away git repositories built with the git command line.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"
#include "test_support/scratch.hpp"

namespace varno::git::testing {

namespace fs = std::filesystem;

using test_support::sh;
using test_support::shell_quote;

// A temporary git repository with a fixed identity and no outside config.
class GitRepo {
 public:
  GitRepo() {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_AUTHOR_NAME", "Test", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "test@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Test", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "test@example.invalid", 1);
    git("init -q -b master");
  }
  GitRepo(const GitRepo&) = delete;
  GitRepo& operator=(const GitRepo&) = delete;

  const fs::path& root() const { return scratch_.path(); }

  std::string git(const std::string& args, bool allow_failure = false) const {
    return sh("git -C " + shell_quote(root().string()) + " " + args, allow_failure);
  }

  void write(const std::string& rel, std::string_view content) const {
    const fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  void symlink(const std::string& target, const std::string& rel) const {
    const fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
  }
  void remove(const std::string& rel) const { fs::remove_all(root() / rel); }

  // Stages everything and commits; returns the new commit id.
  Oid commit_all(const std::string& message = "commit") const {
    git("add -A");
    git("commit -q --allow-empty -m " + shell_quote(message));
    return head();
  }
  Oid head() const { return rev("HEAD"); }
  Oid rev(const std::string& revision) const {
    std::string out = git("rev-parse " + shell_quote(revision));
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    auto id = Oid::from_hex(out);
    if (!id) ADD_FAILURE() << "bad rev-parse output: " << out;
    return id.value_or(Oid{});
  }
  // Puts a gitlink (submodule entry) into the index.
  void add_gitlink(const std::string& rel, const std::string& commit_hex) const {
    git("update-index --add --cacheinfo 160000," + commit_hex + "," + shell_quote(rel));
  }

  Repository open() const {
    auto repo = open_repository(root());
    if (!repo) ADD_FAILURE() << "open failed: " << repo.error().message();
    return repo ? std::move(*repo) : Repository();
  }

 private:
  test_support::ScratchDir scratch_{"varno-git"};
};

// Splits NUL-separated output.
inline std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace varno::git::testing
