// Helpers shared by the index tests: scratch directories, files, git.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support/git_fixture.hpp"
#include "ngram_index/index_format.hpp"

namespace varno::test {

class ScratchDir : public test_support::ScratchDir {
 public:
  ScratchDir() : test_support::ScratchDir("varno-index") {}
};

using test_support::read_file;
using test_support::write_file;

// Standard output of a shell command that must succeed, without the final
// line break.
inline std::string run(const std::string& command) {
  std::string out = git::testing::sh(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline CommitSha sha(std::uint8_t fill) {
  CommitSha s;
  s.fill(fill);
  return s;
}

}  // namespace varno::test
