// Generated worktrees with ignore rules, for tests that compare a walk of
// ours with what `git ls-files --others --exclude-standard` lists.
//
// A seed makes one tree: files and directories with odd names (glob
// characters, spaces, "!" and "#", names that sort just before and after
// "/"), per-directory .gitignore files, info/exclude and an excludes file
// as core.excludesFile names it, holding negations, anchors, directory-only
// lines, "**", bracket expressions with POSIX classes (unknown names too),
// escapes, trailing spaces, tabs and backslashes, comments, carriage
// returns and lines that are not UTF-8. Names are UTF-8 and none falls
// under the product's built-in ignore list. What this system reads
// differently from git on purpose (braces, a byte-order mark) is not
// generated.
//
// `ignore_tree_seeds` gives the seeds of a run: a few fixed ones, or
// DORVIL_IGNORE_DIFF_SEEDS="FIRST:COUNT" for a longer one.
//
// Thread safety: functions of their arguments only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support/scratch.hpp"
#include "test_support/seeds.hpp"

namespace test_support {

struct IgnoreTree {
  // Worktree-relative paths and contents: the files, the ignore files
  // among them, and ".git/info/exclude" when there is one.
  std::vector<std::pair<std::string, std::string>> files;
  // The excludes file's content; none when the configuration names none.
  std::optional<std::string> excludes;
  // A few of the files, for tests that put them into the index.
  std::vector<std::string> some_files;

  // Every regular file of the worktree proper (".git" left out).
  std::set<std::string> worktree_files() const {
    std::set<std::string> out;
    for (const auto& [path, content] : files)
      if (!path.starts_with(".git/")) out.insert(path);
    return out;
  }
  // The ignore files' paths and contents, for a failure message.
  std::string rules_text() const {
    std::string out;
    for (const auto& [path, content] : files)
      if (path.ends_with(".gitignore") || path.starts_with(".git/")) out += "== " + path + "\n" + content + "\n";
    if (excludes) out += "== excludes file\n" + *excludes + "\n";
    return out;
  }
};

namespace ignore_tree_detail {

// A small generator whose sequence is the same on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  std::uint64_t state_;
};

inline const std::vector<std::string>& names() {
  static const std::vector<std::string> n = {
      "a",    "b",     "ab",    "a-b",  "a.b",  "a0",   "a b",  "!a",   "#a",   "*",   "a*",  "?",
      "[a]",  "a]",    "{x}",   "\\",   "a\\b", "é",    "doc",  "1x",   "d]x",  "x\t", "sp ", " lead",
      ".hid", "a.c",   "b.c",   "c",    "x",    "y",    "-",    "0",    "A",    "~",   "a[",  "[[:x:]]",
  };
  return n;
}

// A name as a literal glob: glob characters escaped (braces always, since
// they are alternatives here and literal in git), or left to match
// themselves and more.
inline std::string literal(Rng& rng, const std::string& name) {
  std::string out;
  const bool escape_all = rng.chance(60);
  for (char c : name) {
    const bool special = c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || c == '!' || c == '#';
    if (c == '{' || c == '}' || c == '\\' || (special && escape_all)) out += '\\';
    out += c;
  }
  return out;
}

inline std::string bracket(Rng& rng) {
  static const std::vector<std::string> members = {
      "ab",  "a-c",  "0-9",  "!a",   "^a",  "]",   "]a",   "a-",   "--a", "[:digit:]", "[:alpha:]",
      "[:space:]", "[:punct:]", "[:upper:]", "[:alnum:]", "[:blank:]", "[:xdigit:]", "[:foo:]", "[:digit", "\\]",
      "\\\\", "[:", "*?", "!", "[:lower:][:digit:]", "a[:digit:]-",
  };
  return "[" + rng.pick(members) + "]";
}

// One path component of a glob.
inline std::string component(Rng& rng) {
  std::string out;
  const std::size_t parts = 1 + rng.below(3);
  for (std::size_t i = 0; i < parts; ++i) {
    switch (rng.below(9)) {
      case 0: out += "*"; break;
      case 1: out += "?"; break;
      case 2:
      case 3:
      case 4: out += bracket(rng); break;
      case 5: out += "**"; break;
      default: out += literal(rng, rng.pick(names())); break;
    }
  }
  return out;
}

inline std::string rule(Rng& rng, const std::vector<std::string>& dirs) {
  switch (rng.below(20)) {
    case 0: return "";
    case 1: return "# " + rng.pick(names());
    case 2: return "   ";
    case 3: return rng.pick(names()) + "\xff";  // no UTF-8 name holds 0xff
    default: break;
  }
  std::string line;
  if (rng.chance(30)) line += "!";
  else if (rng.chance(5)) line += rng.chance(50) ? "\\!" : "\\#";
  if (rng.chance(20)) line += "/";
  if (rng.chance(10)) line += "**/";
  if (rng.chance(25)) {
    const std::string& dir = rng.pick(dirs);
    std::string_view rest = dir;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      line += literal(rng, std::string(rest.substr(0, slash))) + "/";
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    if (rng.chance(20)) line += "**/";
  }
  line += component(rng);
  if (rng.chance(10)) line += "/" + component(rng);
  if (rng.chance(15)) line += "/";
  else if (rng.chance(8)) line += "/**";
  if (rng.chance(20)) {
    static const std::vector<std::string> endings = {" ",     "  ",     "\t",  "\\ ", "\\",
                                                     " \\",  "\\  ", "\\\\ ", " \t", "\\ \\ "};
    line += rng.pick(endings);
  }
  return line;
}

inline std::string rules_file(Rng& rng, const std::vector<std::string>& dirs) {
  std::string out;
  const bool crlf = rng.chance(15);
  const std::size_t lines = 1 + rng.below(7);
  for (std::size_t i = 0; i < lines; ++i) {
    out += rule(rng, dirs);
    if (i + 1 < lines || rng.chance(80)) out += crlf ? "\r\n" : "\n";
  }
  return out;
}

}  // namespace ignore_tree_detail

inline IgnoreTree generate_ignore_tree(std::uint64_t seed) {
  using namespace ignore_tree_detail;
  Rng rng(seed);
  IgnoreTree tree;
  // Directories, one to three levels deep; "" is the root.
  std::vector<std::string> dirs = {""};
  const std::size_t dir_count = 2 + rng.below(6);
  for (std::size_t i = 0; i < dir_count; ++i) {
    const std::string& parent = rng.pick(dirs);
    if (std::count(parent.begin(), parent.end(), '/') >= 2) continue;
    const std::string dir = parent.empty() ? rng.pick(names()) : parent + "/" + rng.pick(names());
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  std::set<std::string> taken(dirs.begin(), dirs.end());
  auto add_file = [&](const std::string& path, std::string content) {
    if (!taken.insert(path).second) return;
    tree.files.emplace_back(path, std::move(content));
  };
  for (const std::string& dir : dirs) {
    const std::size_t count = 1 + rng.below(5);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string path = dir.empty() ? rng.pick(names()) : dir + "/" + rng.pick(names());
      add_file(path, "x\n");
    }
  }
  std::vector<std::string> subdirs(dirs.begin() + 1, dirs.end());
  if (subdirs.empty()) subdirs.push_back("a");
  for (const std::string& dir : dirs) {
    if (!dir.empty() && !rng.chance(40)) continue;
    add_file(dir.empty() ? ".gitignore" : dir + "/.gitignore", rules_file(rng, subdirs));
  }
  if (rng.chance(50)) tree.files.emplace_back(".git/info/exclude", rules_file(rng, subdirs));
  if (rng.chance(50)) tree.excludes = rules_file(rng, subdirs);
  for (const auto& [path, content] : tree.files)
    if (!path.starts_with(".git/") && rng.chance(10)) tree.some_files.push_back(path);
  // Some directories stay without files of their own: their ignore files
  // and those below them still count.
  return tree;
}

// Writes the tree into `root`, which holds a git repository already.
inline void write_ignore_tree(const std::filesystem::path& root, const IgnoreTree& tree) {
  for (const auto& [path, content] : tree.files) {
    const std::filesystem::path p = root / path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
}

inline std::vector<std::uint64_t> ignore_tree_seeds(std::uint64_t count = 30) {
  return seeds_from_env("DORVIL_IGNORE_DIFF_SEEDS", count);
}

// The NUL-separated records of a command's output.
inline std::set<std::string> nul_records(const std::string& out) {
  std::set<std::string> records;
  std::size_t start = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '\0') continue;
    records.insert(out.substr(start, i - start));
    start = i + 1;
  }
  return records;
}

}  // namespace test_support
