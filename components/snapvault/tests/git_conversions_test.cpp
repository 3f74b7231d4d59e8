#include "snapvault/index/git_conversions.hpp"

#include <gtest/gtest.h>

#include <random>

#include "test_support.hpp"
#include "test_support/seeds.hpp"

namespace snapvault::index {
namespace {

using test::quote;
using test::ScratchDir;
using test::ScratchHome;
using test::sh;
using test::write_file;
namespace fs = std::filesystem;

GitConversions load(const fs::path& root) {
  return GitConversions::load({root, root / ".git"}, GitIndex{});
}

// "<attr>: <state>" lines of the six attributes, as `git check-attr` words them.
std::string describe(const attributes::Values& values) {
  std::string out;
  for (std::size_t i = 0; i < attributes::kAttrCount; ++i) {
    const auto& v = values[i];
    out += std::string(attributes::kAttrNames[i]) + ": ";
    switch (v.state) {
      case attributes::Value::State::Unspecified: out += "unspecified"; break;
      case attributes::Value::State::Set: out += "set"; break;
      case attributes::Value::State::Unset: out += "unset"; break;
      case attributes::Value::State::String: out += v.text; break;
    }
    out += "\n";
  }
  return out;
}

// git's answers for `paths`, keyed by path.
std::map<std::string, std::string> check_attr(const fs::path& root, const std::vector<std::string>& paths) {
  std::string input;
  for (const auto& p : paths) input += p + '\0';
  write_file(root.parent_path() / "paths", input);
  std::string args = "check-attr --stdin -z";
  for (auto name : attributes::kAttrNames) args += " " + std::string(name);
  const auto out = sh("git -C " + quote(root.string()) + " " + args + " < " + quote((root.parent_path() / "paths").string()) +
                      " 2>/dev/null");
  EXPECT_EQ(out.status, 0);
  std::vector<std::string> fields;
  for (std::size_t start = 0; start < out.out.size();) {
    const std::size_t end = out.out.find('\0', start);
    fields.push_back(out.out.substr(start, end - start));
    start = end + 1;
  }
  std::map<std::string, std::string> answers;
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3) answers[fields[i]] += fields[i + 1] + ": " + fields[i + 2] + "\n";
  return answers;
}

// Every attribute file of a generated case, for a failure's message.
std::string every_file(const fs::path& root, const fs::path& home) {
  std::string out;
  for (const fs::path& file : {root / ".git/info/attributes", home / ".config/git/attributes"})
    out += "\n--- " + file.string() + "\n" + test::read_file(file);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.path().filename() == ".gitattributes" && !entry.is_symlink())
      out += "\n--- " + entry.path().string() + "\n" + test::read_file(entry.path());
  return out;
}

// Generated attribute files at every level, with the pattern forms, macro
// definitions and overrides git's precedence is made of, against the paths
// git is asked about; odd seeds match without regard to case.
TEST(GitConversions, AttributesAgreeWithGitCheckAttr) {
  const std::vector<std::string> patterns = {
      "*",         "*.txt",      "*.TXT",     "x.txt",       "a/*",      "a/**",       "**/b/*.c",  "/x.txt",
      "b/*.c",     "[ab]*.md",   "[!a]*.md",  "?.c",         "y.*",      "\"q u.txt\"", "!y.c",      "b/",
      "{a}.c",     "a/b/**/x.txt", "**",      "*/*.c",       "\\[x].md", "x.txt/",     "b",         "**/x.txt",
      "a/b/*",     "/b/y.c",     "*.c",       "Y.C",         "d*",       "\"a\\tb\"",  "**/",       "b/**/y.*"};
  const std::vector<std::string> settings = {
      "text",      "-text",      "!text",     "text=auto",   "text=input", "eol=lf",     "eol=crlf",  "-eol",
      "crlf",      "-crlf",      "crlf=input", "filter=up",  "filter",     "-filter",    "ident",     "-ident",
      "working-tree-encoding=UTF-16", "binary", "-binary",   "m1",         "m2",         "-m1",       "!m2",
      "diff=cpp",  "bad/name",   "-binary",     "m3"};
  const std::vector<std::string> macros = {"[attr]m1 text eol=crlf", "[attr]m2 -text m1 ident", "[attr]m1 filter=x",
                                           "[attr]binary text", "[attr]m3 m2 -eol", "[attr]m3 working-tree-encoding=X"};
  const std::vector<std::string> dirs = {"", "a", "a/b", "b", "c", "a/b/d"};
  const std::vector<std::string> names = {"x.txt", "y.c", "Z.TXT", "q u.txt", "{a}.c", "[x].md", "ab.md", "n.dat",
                                          "Y.C",   "d1",  "a\tb"};

  // More seeds on request (bench/snapvault_attributes_diff.sh).
  for (const std::uint64_t seed : test_support::seeds_from_env("DORVIL_ATTRIBUTE_SEEDS", 12)) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchDir dir;
    ScratchHome home(dir.path() / "home");
    const fs::path root = dir.path() / "work";
    ASSERT_EQ(sh("git init -q " + quote(root.string())).status, 0);
    if (seed % 2 == 1) sh("git -C " + quote(root.string()) + " config core.ignorecase true");
    std::mt19937 random(seed);
    const auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    const auto file_text = [&] {
      std::string text;
      if (random() % 4 == 0) text += "\xEF\xBB\xBF";
      for (int n = 1 + random() % 7; n > 0; --n) {
        switch (random() % 10) {
          case 0: text += macros[random() % macros.size()] + "\n"; break;
          case 1: text += "# " + pick(patterns) + " text\n"; break;
          case 2: text += pick(patterns) + " text" + std::string(2048, ' ') + "-text\n"; break;
          default: {
            text += (random() % 3 == 0 ? "  " : "") + pick(patterns);
            for (int k = 1 + random() % 3; k > 0; --k) text += (random() % 2 ? "\t" : " ") + pick(settings);
            text += random() % 5 == 0 ? "\r\n" : "\n";
          }
        }
      }
      return text;
    };
    std::vector<std::string> paths;
    for (const auto& d : dirs) {
      const fs::path at = d.empty() ? root : root / d;
      fs::create_directories(at);
      if (random() % 3 != 0) write_file(at / ".gitattributes", file_text());
      for (const auto& name : names)
        if (random() % 2) paths.push_back(d.empty() ? name : d + "/" + name);
    }
    // A link is no attribute file to git.
    fs::remove(root / "c/.gitattributes");
    fs::create_symlink("../.gitattributes", root / "c/.gitattributes");
    write_file(root / ".git/info/attributes", file_text());
    write_file(dir.path() / "home/.config/git/attributes", file_text());

    auto conversions = load(root);
    const auto git = check_attr(root, paths);
    for (const auto& path : paths) {
      auto ours = conversions.attributes(path);
      ASSERT_TRUE(ours.has_value()) << path;
      ASSERT_TRUE(git.contains(path)) << path;
      EXPECT_EQ(describe(*ours), git.at(path)) << path << every_file(root, dir.path() / "home");
    }
  }
}

// What is not known converts: a tracked ".gitattributes" that the worktree
// lacks (git reads the index's copy), or a configuration that cannot be read.
TEST(GitConversions, UnknownAttributesConvert) {
  ScratchDir dir;
  ScratchHome home(dir.path() / "home");
  const fs::path root = dir.path() / "work";
  ASSERT_EQ(sh("git init -q " + quote(root.string())).status, 0);
  fs::create_directories(root / "d");
  write_file(root / "d/.gitattributes", "*.c -text\n");
  write_file(root / "d/x.c", "x\n");
  write_file(root / "y.c", "y\n");
  ASSERT_EQ(sh("git -C " + quote(root.string()) + " add -A && rm " + quote((root / "d/.gitattributes").string())).status, 0);
  auto index = GitIndex{};
  index.paths = "d/.gitattributes";
  index.entries.push_back(IndexEntry{});
  index.entries.back().path_end = static_cast<std::uint32_t>(index.paths.size());
  auto conversions = GitConversions::load({root, root / ".git"}, index);
  EXPECT_TRUE(conversions.converts("d/x.c"));
  EXPECT_FALSE(conversions.converts("y.c"));

  write_file(root / ".git/config", "[core\n");
  EXPECT_TRUE(load(root).converts("y.c"));
}

}  // namespace
}  // namespace snapvault::index
