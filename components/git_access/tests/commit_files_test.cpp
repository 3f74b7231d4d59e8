// The chain's file lists against libgit2's own comparison of the two whole
// trees, on generated histories built to break a comparison that narrows:
// names that sort around "/" (D, D-x, D.c, D0 beside D/) at several depths,
// files turning into directories and back, links, submodule entries, mode
// changes, exact renames among files of equal content, binary and empty
// files, under each setting of diff.renames.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "git_access/commit_files.hpp"
#include "test_support/git_fixture.hpp"

namespace varno::git {
namespace {

using testing::GitRepo;

struct Entry {
  std::string mode;
  std::string data;  // contents, link target or submodule commit
};

// A seeded history as a fast-import stream: every commit applies a few
// random changes to the previous tree.
class HistoryWriter {
 public:
  explicit HistoryWriter(unsigned seed) : rng_(seed) {}

  std::string stream(int commits) {
    std::string out;
    for (int c = 0; c < commits; ++c) {
      std::vector<std::string> commands;
      const int ops = c == 0 ? 12 : pick(1, 6);
      for (int k = 0; k < ops; ++k) change(commands);
      out += "commit refs/heads/main\nmark :" + std::to_string(c + 1) + "\n";
      out += "committer T <t@t> " + std::to_string(1700000000 + c) + " +0000\n";
      out += data("c" + std::to_string(c));
      if (c > 0) out += "from :" + std::to_string(c) + "\n";
      for (const auto& command : commands) out += command;
      out += "\n";
    }
    return out;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <typename T>
  const T& any(const std::vector<T>& xs) { return xs[static_cast<std::size_t>(pick(0, static_cast<int>(xs.size()) - 1))]; }

  static std::string data(const std::string& bytes) { return "data " + std::to_string(bytes.size()) + "\n" + bytes + "\n"; }

  std::string name() {
    static const std::vector<std::string> kParts = {"D", "D-x", "D.c", "D0", "E", "D-x.c"};
    std::string path;
    for (int depth = pick(1, 3); depth > 0; --depth) path += (path.empty() ? "" : "/") + any(kParts);
    return path;
  }

  std::string contents() {
    // Few contents, so that equal files are common and renames ambiguous.
    static const std::vector<std::string> kContents = {
        "", "one\n", "one\ntwo\n", "one\ntwo\nthree\n", "alpha\nbeta\ngamma\ndelta\n", "no newline",
        std::string("bin\0ary\n", 8), "one\n2\nthree\nfour\n", "x\ny\nz\n", "alpha\nbeta\n"};
    return any(kContents);
  }

  void remove(std::vector<std::string>& commands, const std::string& path) {
    files_.erase(path);
    commands.push_back("D " + path + "\n");
  }

  // Puts an entry at `path`, first removing a file in the way of a
  // directory it needs, and a directory in the way of the entry itself.
  void put(std::vector<std::string>& commands, const std::string& path, Entry entry) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      if (files_.contains(path.substr(0, slash))) remove(commands, path.substr(0, slash));
    for (auto it = files_.lower_bound(path + "/"); it != files_.end() && it->first.starts_with(path + "/");)
      it = files_.erase(it);
    commands.push_back("D " + path + "\n");
    if (entry.mode == "160000") commands.push_back("M 160000 " + entry.data + " " + path + "\n");
    else commands.push_back("M " + entry.mode + " inline " + path + "\n" + data(entry.data));
    files_[path] = std::move(entry);
  }

  std::string existing() {
    auto it = files_.begin();
    std::advance(it, pick(0, static_cast<int>(files_.size()) - 1));
    return it->first;
  }

  void change(std::vector<std::string>& commands) {
    const int op = files_.empty() ? 0 : pick(0, 99);
    if (op < 30) {
      put(commands, name(), Entry{pick(0, 4) == 0 ? "100755" : "100644", contents()});
    } else if (op < 45) {
      remove(commands, existing());
    } else if (op < 65) {
      // An exact rename (or a move over an existing file).
      const std::string from = existing();
      Entry entry = files_[from];
      remove(commands, from);
      put(commands, name(), std::move(entry));
    } else if (op < 78) {
      const std::string path = existing();
      if (files_[path].mode != "160000") put(commands, path, Entry{files_[path].mode, contents()});
    } else if (op < 85) {
      const std::string path = existing();
      const std::string mode = files_[path].mode;
      if (mode == "100644" || mode == "100755") put(commands, path, Entry{mode == "100644" ? "100755" : "100644", files_[path].data});
    } else if (op < 93) {
      put(commands, existing(), Entry{"120000", any(std::vector<std::string>{"D", "one\n", "target"})});
    } else if (op < 96) {
      put(commands, name(), Entry{"160000", std::string(40, "0123456789abcdef"[pick(1, 15)])});
    } else {
      // A whole directory goes.
      const std::string path = existing();
      const std::string dir = path.substr(0, path.find('/'));
      for (auto it = files_.lower_bound(dir + "/"); it != files_.end() && it->first.starts_with(dir + "/");) {
        commands.push_back("D " + it->first + "\n");
        it = files_.erase(it);
      }
    }
  }

  std::mt19937 rng_;
  std::map<std::string, Entry> files_;
};

std::string describe(const std::vector<CommitFileEntry>& files) {
  std::string out;
  for (const auto& f : files)
    out += std::to_string(static_cast<int>(f.status)) + " " + f.from + " -> " + f.to + " +" +
           std::to_string(f.additions) + " -" + std::to_string(f.deletions) + "\n";
  return out;
}

// Every commit of the history, tip first, through one chain reader, against
// the library's comparison of the commit's tree with its parent's.
void expect_library_answers(const GitRepo& repo, git_repository& handle) {
  ChainFiles chain;
  const std::string listing = repo.git("rev-list main");
  for (std::size_t at = 0, c = 0; at + 40 <= listing.size(); at += 41, ++c) {
    const Oid id = Oid::from_hex(listing.substr(at, 40)).value();
    const git_oid gid = id.to_git();
    git_commit* raw = nullptr;
    ASSERT_EQ(git_commit_lookup(&raw, &handle, &gid), 0);
    const Commit commit(raw);
    git_tree* tree = nullptr;
    ASSERT_EQ(git_commit_tree(&tree, raw), 0);
    const Tree owned_tree(tree);
    Tree base;
    if (git_commit_parentcount(raw) > 0) {
      git_commit* parent = nullptr;
      ASSERT_EQ(git_commit_parent(&parent, raw, 0), 0);
      const Commit owned_parent(parent);
      git_tree* base_tree = nullptr;
      ASSERT_EQ(git_commit_tree(&base_tree, parent), 0);
      base.reset(base_tree);
    }
    auto expected = library_commit_files(handle, base.get(), *tree);
    ASSERT_TRUE(expected) << expected.error().message();
    auto ours = chain.of(handle, *raw);
    ASSERT_TRUE(ours) << ours.error().message();
    ASSERT_EQ(describe(*ours), describe(*expected)) << "commit " << c << " from the tip, " << id.hex();
  }
}

// Attribute files that choose diff drivers for the generated names.
enum class Attributes {
  None,
  // Binary, text, named drivers that are binary, text or left to the
  // contents; rules of a subdirectory and of info/attributes over the root's.
  Mixed,
  // Driver names only, none with a binary setting: the contents decide.
  DriverNames,
  // One driver name whose setting makes its files binary.
  BinaryDriver,
};

void write_attributes(const GitRepo& repo, Attributes attributes) {
  switch (attributes) {
    case Attributes::None: return;
    case Attributes::Mixed:
      repo.write(".gitattributes", "D0 -diff\n*.c diff=cee\nE diff\nD-x binary\nD-x.c diff=auto\n");
      repo.write("D/.gitattributes", "D.c diff\nD0 diff=named\nE -diff\n");
      repo.write(".git/info/attributes", "D-x/D diff\n");
      repo.git("config diff.cee.binary false");
      repo.git("config diff.named.binary true");
      return;
    case Attributes::DriverNames:
      repo.write(".gitattributes", "# drivers\n*.c diff=cee\n  E\tdiff=plain text eol=lf\n");
      repo.write("D/.gitattributes", "D0 diff=cee -text\n");
      return;
    case Attributes::BinaryDriver:
      repo.write("D/.gitattributes", "D0 diff=named\n");
      repo.git("config diff.named.binary true");
      return;
  }
}

TEST(CommitFiles, AnswersAsTheLibraryComparesWholeTrees) {
  constexpr int kCommits = 40;
  struct Case {
    const char* renames;
    Attributes attributes;
  };
  for (const Case& c : {Case{"", Attributes::None}, Case{"copies", Attributes::None}, Case{"false", Attributes::None},
                        Case{"", Attributes::Mixed}, Case{"", Attributes::DriverNames},
                        Case{"", Attributes::BinaryDriver}}) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " diff.renames=" + c.renames + " attributes " +
                   std::to_string(static_cast<int>(c.attributes)));
      GitRepo repo;
      test_support::write_file(repo.root() / "import", HistoryWriter(seed).stream(kCommits));
      repo.git("fast-import --quiet < " + test_support::shell_quote((repo.root() / "import").string()));
      if (*c.renames != '\0') repo.git(std::string("config diff.renames ") + c.renames);
      write_attributes(repo, c.attributes);
      auto handle = repo.open();
      ASSERT_TRUE(handle);
      expect_library_answers(repo, *handle);
    }
  }
}

// The smallest history the narrowed comparison got wrong: entries that
// sort before "g/" hid g/a.txt beside an unchanged h/.
TEST(CommitFiles, NamesSortingAroundASlashBesideAnUnchangedTree) {
  GitRepo repo;
  repo.write("h/x", "h\n");
  repo.commit_all("root");
  repo.write("g-cat.pl", "a\n");
  repo.write("g.pl", "b\n");
  repo.write("g/a.txt", "c\n");
  const Oid head = repo.commit_all("add");
  auto handle = repo.open();
  const git_oid gid = head.to_git();
  git_commit* raw = nullptr;
  ASSERT_EQ(git_commit_lookup(&raw, handle.get(), &gid), 0);
  const Commit commit(raw);
  ChainFiles chain;
  auto files = chain.of(*handle, *raw);
  ASSERT_TRUE(files);
  EXPECT_EQ(describe(*files), "0 g-cat.pl -> g-cat.pl +1 -0\n0 g.pl -> g.pl +1 -0\n0 g/a.txt -> g/a.txt +1 -0\n");
}

// A tree stored out of order, with a name twice (no git writes one; a
// hostile repository can): the walk ends, as the library's does.
TEST(CommitFiles, TreesStoredOutOfOrderAreWalkedAsStored) {
  GitRepo repo;
  repo.write("blob", "one\n");
  const std::string blob = repo.git("hash-object -w " + test_support::shell_quote((repo.root() / "blob").string()));
  const auto raw_entry = [&](const std::string& mode, const std::string& name) {
    std::string bytes = mode + " " + name + std::string(1, '\0');
    for (std::size_t i = 0; i < 40; i += 2) bytes.push_back(static_cast<char>(std::stoi(blob.substr(i, 2), nullptr, 16)));
    return bytes;
  };
  test_support::write_file(repo.root() / "tree",
                           raw_entry("100644", "z") + raw_entry("100644", "a") + raw_entry("100644", "a") + raw_entry("100644", "m"));
  const std::string tree = repo.git("hash-object -w -t tree --literally " + test_support::shell_quote((repo.root() / "tree").string()));
  const std::string first = repo.git("commit-tree -m first " + tree.substr(0, 40));
  const std::string second = repo.git("commit-tree -m second -p " + first.substr(0, 40) + " " +
                                       repo.rev("4b825dc642cb6eb9a060e54bf8d69288fbee4904").hex());
  auto handle = repo.open();
  for (const std::string& id : {first.substr(0, 40), second.substr(0, 40)}) {
    const git_oid gid = Oid::from_hex(id).value().to_git();
    git_commit* raw = nullptr;
    ASSERT_EQ(git_commit_lookup(&raw, handle.get(), &gid), 0);
    const Commit commit(raw);
    ChainFiles chain;
    auto files = chain.of(*handle, *raw);
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(files->size(), 4u);
  }
}

}  // namespace
}  // namespace varno::git
