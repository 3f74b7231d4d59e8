// Syntax trees of our grammar builds equal those printed by the npm
// tree-sitter binding for the same grammar versions.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace tree_chunk {
namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

TEST(GrammarOracle, TreesMatchTheNodeBinding) {
  const std::vector<std::pair<const char*, Grammar>> files = {
      {"typescript:sample.ts", Grammar::TypeScript}, {"tsx:sample.tsx", Grammar::Tsx},
      {"javascript:sample.js", Grammar::JavaScript}, {"python:sample.py", Grammar::Python},
      {"rust:sample.rs", Grammar::Rust},             {"c:sample.c", Grammar::C},
      {"cpp:sample.cpp", Grammar::Cpp},              {"java:Sample.java", Grammar::Java},
      {"go:sample.go", Grammar::Go},
  };
  std::string command = std::string("cd '") + DORVIL_SOURCE_DIR + "' && node components/tree_chunk/testdata/print_trees.js";
  for (const auto& [sample, grammar] : files) {
    std::string s(sample);
    command += " " + s.substr(0, s.find(':') + 1) + test::fixture_dir() + "/" + s.substr(s.find(':') + 1);
  }
  auto printed = nlohmann::json::parse(run(command), nullptr, false);
  ASSERT_TRUE(printed.is_object()) << "the node binding did not answer";
  for (const auto& [sample, grammar] : files) {
    std::string s(sample);
    std::string key = s.substr(0, s.find(':') + 1) + test::fixture_dir() + "/" + s.substr(s.find(':') + 1);
    std::string text = test::read_file(test::fixture_dir() + "/" + s.substr(s.find(':') + 1));
    ASSERT_FALSE(text.empty()) << sample;
    auto tree = test::parse(grammar_language(grammar), text);
    EXPECT_FALSE(ts_node_has_error(tree.root())) << sample;
    EXPECT_EQ(test::sexp(tree.root()), printed[key].get<std::string>()) << sample;
  }
}

}  // namespace
}  // namespace tree_chunk
