// Fixtures shared by the Merkle tree tests: scratch trees, the node oracle,
// and trees built from roots.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "merkle_tree/local_construction.hpp"
#include "merkle_tree/merkle_tree.hpp"
#include "test_support.hpp"

namespace merkle_test {

using ignore_test::read_file;
using ignore_test::run;
using ignore_test::shell_quote;
using ignore_test::TempDir;
using ignore_test::write_file;
namespace fs = std::filesystem;
namespace mt = merkle_tree;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Runs the node oracle (tests/oracle.js) with the given arguments.
inline std::vector<std::string> oracle(const std::string& cmd, const std::vector<std::string>& args,
                                       const fs::path& scratch) {
  std::string line = "node " + shell_quote(std::string(DORVIL_SOURCE_DIR) + "/components/merkle_tree/tests/oracle.js") +
                     " " + cmd;
  for (const auto& a : args) line += " " + shell_quote(a);
  return lines_of(run(line, scratch));
}

inline mt::SharedMerkleTree make_tree(mt::Roots roots) { return std::make_shared<mt::MerkleTreeCell>(std::move(roots)); }
inline mt::SharedMerkleTree one_root(const fs::path& dir) { return make_tree({{"", dir.string()}}); }

inline mt::WalkDirConfig config(std::int64_t budget = 1000000) {
  mt::WalkDirConfig c;
  c.max_num_files = budget;
  return c;
}

inline std::expected<mt::Digest, mt::MerkleError> build(const mt::SharedMerkleTree& t, mt::WalkDirConfig c = config()) {
  return mt::local_construction::construct(t, std::move(c), std::make_shared<std::atomic<bool>>(false));
}

inline std::string hex(const std::expected<mt::Digest, mt::MerkleError>& d) {
  return d ? mt::to_hex(*d) : "error: " + d.error().message();
}

// Tree paths of the file store, in slot order.
inline std::vector<std::string> file_paths(const mt::SharedMerkleTree& t) {
  std::vector<std::string> out;
  auto g = t->tree.lock_or_panic();
  g->files.for_each([&](mt::FileKey, const mt::FileNode& f) { out.push_back(f.path); });
  return out;
}

// A HOME without git configuration, so that no user excludes apply.
class IsolatedHome {
 public:
  IsolatedHome() : home_("HOME"), xdg_("XDG_CONFIG_HOME"), nosys_("GIT_CONFIG_NOSYSTEM") {
    home_.set(dir_.path().string());
    xdg_.set((dir_.path() / ".config").string());
    nosys_.set("1");
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ignore_test::EnvGuard home_, xdg_, nosys_;
};

}  // namespace merkle_test
