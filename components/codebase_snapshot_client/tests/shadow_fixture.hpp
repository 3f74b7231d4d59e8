// A codebase's shadow repository for tests: a bare repository whose snapshot
// chain is written with `git fast-import`, opened as a `ShadowRepo`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "codebase_snapshot_client/registration_refs.hpp"
#include "snapvault/metadata/snapshot_metadata.hpp"
#include "snapvault/storage/shadow_repo.hpp"
#include "test_support/scratch.hpp"

namespace codebase_snapshot_client::testing {

namespace fs = std::filesystem;
using snapvault::Oid;
using test_support::shell_quote;

inline std::string data_block(const std::string& text) { return "data " + std::to_string(text.size()) + "\n" + text + "\n"; }

class ShadowFixture {
 public:
  ShadowFixture() {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    fs::create_directories(codebase_dir_);
    git("init -q --bare .");
  }

  const fs::path& codebase_dir() const { return codebase_dir_; }
  fs::path staging() const { return codebase_dir_ / "staging"; }
  const fs::path& scratch() const { return scratch_.path(); }

  std::string git(const std::string& args) const {
    return test_support::trimmed(test_support::sh("git -C " + shell_quote(codebase_dir_.string()) + " " + args));
  }
  Oid rev(const std::string& revision) const { return *Oid::from_hex(git("rev-parse " + revision)); }

  // Feeds a fast-import stream; the repository is reopened afterwards.
  void import(const std::string& stream) {
    repo_.reset();
    const fs::path file = scratch_.path() / "import.stream";
    test_support::write_file(file, stream);
    git("fast-import --quiet < " + shell_quote(file.string()));
    fs::remove(file);
  }

  // `count` commits on `ref` after `from` (a revision, or none for a new
  // root): commit i writes "f<i % 7>.txt" and "dir/g.txt" with new content.
  void commit_chain(int count, const std::string& ref = kHeadRef, const std::string& from = "",
                    const std::string& message = "dorvil-snapshot") {
    std::string s;
    for (int i = 1; i <= count; ++i) {
      s += "commit " + ref + "\nmark :" + std::to_string(i) + "\ncommitter dorvil <> " +
           std::to_string(1700000000 + i) + " +0000\n" + data_block(message);
      if (i > 1) s += "from :" + std::to_string(i - 1) + "\n";
      else if (!from.empty()) s += "from " + rev(from).hex() + "\n";
      s += "M 100644 inline f" + std::to_string(i % 7) + ".txt\n" + data_block(ref + " file " + std::to_string(i));
      s += "M 100644 inline dir/g.txt\n" + data_block("g " + std::to_string(i % 3));
      s += "\n";
    }
    import(s);
  }

  // Cheap long chains: `count` commits of one unchanged tree.
  void empty_commit_chain(int count) {
    std::string s = "commit " + kHeadRef + "\nmark :1\ncommitter dorvil <> 1700000000 +0000\n" + data_block("root") +
                    "M 100644 inline a.txt\n" + data_block("a") + "\n";
    for (int i = 2; i <= count; ++i)
      s += "commit " + kHeadRef + "\nmark :" + std::to_string(i) + "\ncommitter dorvil <> 1700000000 +0000\n" +
           data_block("c") + "from :" + std::to_string(i - 1) + "\n\n";
    import(s);
  }

  // Writes a loose blob that no tree names.
  Oid blob(const std::string& content) {
    const fs::path file = scratch_.path() / "blob.txt";
    test_support::write_file(file, content);
    const Oid id = *Oid::from_hex(git("hash-object -w " + shell_quote(file.string())));
    fs::remove(file);
    return id;
  }

  snapvault::ShadowRepo& repo() {
    if (!repo_) repo_.emplace(std::move(snapvault::ShadowRepo::open(codebase_dir_).value()));
    return *repo_;
  }

 private:
  test_support::ScratchDir scratch_{"snapshot-client"};
  fs::path codebase_dir_ = scratch_.path() / "codebases" / "c0ffee";
  std::optional<snapvault::ShadowRepo> repo_;
};

}  // namespace codebase_snapshot_client::testing
