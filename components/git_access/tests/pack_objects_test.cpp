// The pack reader against git's own reading of the same objects (`git
// cat-file --batch-all-objects --batch`), over packs git writes in the ways
// a repository holds them: deep offset-delta chains, reference deltas, an
// index with 64-bit offsets; with a tiny cache, so that chains are resolved
// again from further down; and over damaged copies of a pack and its index,
// where every answer it gives must be the library's.
#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <random>
#include <string>

#include "git_objects.hpp"
#include "pack_objects.hpp"
#include "test_support/git_fixture.hpp"

namespace varno::git::detail {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::shell_quote;

struct GitObject {
  git_object_t type = GIT_OBJECT_INVALID;
  std::string bytes;
};

// Every object of the repository as git reads it.
std::map<Oid, GitObject> all_objects(const GitRepo& repo) {
  const std::string out = repo.git("cat-file --batch-all-objects --batch");
  std::map<Oid, GitObject> objects;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t eol = out.find('\n', at);
    const std::string header = out.substr(at, eol - at);
    const std::size_t space = header.find(' '), space2 = header.rfind(' ');
    const std::size_t size = std::stoul(header.substr(space2 + 1));
    GitObject object{git_object_string2type(header.substr(space + 1, space2 - space - 1).c_str()),
                     out.substr(eol + 1, size)};
    objects.emplace(*Oid::from_hex(header.substr(0, space)), std::move(object));
    at = eol + 1 + size + 1;
  }
  return objects;
}

// A history whose files change a little in every commit, so that git
// stores most versions as deltas: text edited in place, a growing log, a
// binary file, an empty one and one large enough for long copies.
void write_history(const GitRepo& repo, int commits) {
  std::mt19937 rng(7);
  std::string stream;
  std::vector<std::string> lines(200);
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i] = "line " + std::to_string(i) + " of the text\n";
  std::string log, large(70000, 'x');
  const auto data = [](const std::string& bytes) { return "data " + std::to_string(bytes.size()) + "\n" + bytes + "\n"; };
  for (int c = 0; c < commits; ++c) {
    lines[rng() % lines.size()] = "edited " + std::to_string(c) + "\n";
    log += "entry " + std::to_string(c) + "\n";
    large[rng() % large.size()] = static_cast<char>('a' + c % 26);
    std::string text;
    for (const auto& line : lines) text += line;
    std::string binary(300, '\0');
    for (auto& b : binary) b = static_cast<char>(rng());
    stream += "commit refs/heads/master\nmark :" + std::to_string(c + 1) + "\n";
    stream += "committer T <t@t> " + std::to_string(1700000000 + c) + " +0000\n" + data("c" + std::to_string(c));
    if (c > 0) stream += "from :" + std::to_string(c) + "\n";
    stream += "M 100644 inline dir/text.txt\n" + data(text);
    stream += "M 100644 inline dir/sub/log.txt\n" + data(log);
    stream += "M 100644 inline large.txt\n" + data(large);
    stream += "M 100644 inline blob.bin\n" + data(binary);
    stream += "M 100644 inline empty\n" + data("");
    stream += "\n";
  }
  const fs::path file = repo.root() / "history.stream";
  std::ofstream(file, std::ios::binary) << stream;
  repo.git("fast-import --quiet < " + shell_quote(file.string()));
  fs::remove(file);
}

fs::path objects_dir(const GitRepo& repo) { return fs::canonical(repo.root() / ".git" / "objects"); }

fs::path only_pack(const fs::path& objects, const std::string& ext) {
  for (const auto& entry : fs::directory_iterator(objects / "pack"))
    if (entry.path().extension() == ext) return entry.path();
  ADD_FAILURE() << "no " << ext << " in " << objects;
  return {};
}

void expect_reads_as_git(const GitRepo& repo, std::size_t kept_bytes) {
  const auto objects = all_objects(repo);
  ASSERT_GT(objects.size(), 100u);
  PackObjects packs({objects_dir(repo)}, kept_bytes);
  ASSERT_EQ(packs.pack_count(), 1u);
  // Twice: the second pass finds what the first kept.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [id, expected] : objects) {
      auto read = packs.read(id);
      ASSERT_TRUE(read) << id.hex();
      EXPECT_EQ(read->type, expected.type) << id.hex();
      EXPECT_EQ(read->bytes(), expected.bytes) << id.hex();
    }
  }
}

TEST(PackObjects, ReadsEveryObjectAsGitDoesFromEachKindOfPack) {
  struct Case {
    const char* name;
    const char* repack;
    bool large_offsets;
  };
  const Case cases[] = {
      {"deep offset deltas", "repack -adfq --depth=50 --window=50", false},
      {"reference deltas", "-c repack.useDeltaBaseOffset=false repack -adfq --depth=50 --window=50", false},
      {"64-bit offsets", "repack -adfq --depth=50 --window=50", true},
      {"as fast-import wrote it", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    write_history(repo, 60);
    if (c.repack != nullptr) repo.git(c.repack);
    if (c.large_offsets) {
      // Every entry past the first in the index's table of large offsets.
      const fs::path pack = only_pack(objects_dir(repo), ".pack");
      const fs::path index = only_pack(objects_dir(repo), ".idx");
      fs::permissions(index, fs::perms::owner_write, fs::perm_options::add);
      repo.git("index-pack --index-version=2,12 -o " + shell_quote(index.string() + ".new") + " " +
               shell_quote(pack.string()));
      fs::rename(index.string() + ".new", index);
    }
    for (std::size_t kept : {PackObjects::kKeptBytes, std::size_t{4096}}) expect_reads_as_git(repo, kept);
  }
}

TEST(PackObjects, LeavesLooseObjectsAndUnusablePacksToTheLibrary) {
  GitRepo repo;
  write_history(repo, 40);
  repo.write("loose.txt", "not in any pack\n");
  const Oid loose = *Oid::from_hex(repo.git("hash-object -w loose.txt").substr(0, 40));
  const fs::path objects = objects_dir(repo);
  EXPECT_FALSE(PackObjects({objects}).read(loose));

  // An index without its pack, a FIFO and a link to a device under pack
  // names: none is opened, none waits.
  const fs::path pack = only_pack(objects, ".pack"), index = only_pack(objects, ".idx");
  const fs::path dir = pack.parent_path();
  EXPECT_EQ(PackObjects({objects}).pack_count(), 1u);
  fs::rename(pack, dir / "moved");
  ASSERT_EQ(::mkfifo((dir / "pack-fifo.idx").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "pack-zero.idx");
  fs::copy_file(index, dir / "pack-fifo-data.idx");
  ASSERT_EQ(::mkfifo((dir / "pack-fifo-data.pack").c_str(), 0600), 0);
  EXPECT_EQ(PackObjects({objects}).pack_count(), 0u);
}

// Each damaged copy is read whole; whatever the reader answers, the library
// reading the same copy answers alike.
TEST(PackObjects, AnswersFromDamagedPacksOnlyWhatTheLibraryReads) {
  GitRepo repo;
  write_history(repo, 20);
  repo.git("repack -adfq --depth=50 --window=50");
  const auto objects = all_objects(repo);
  const fs::path pack = only_pack(objects_dir(repo), ".pack"), index = only_pack(objects_dir(repo), ".idx");
  // The headers, the fan-out, the checksums that tie the two files
  // together, and bytes anywhere.
  std::vector<std::pair<fs::path, std::uintmax_t>> flips;
  const auto pack_size = fs::file_size(pack), index_size = fs::file_size(index);
  for (std::uintmax_t at : {0u, 7u, 11u, 12u, 13u}) flips.emplace_back(pack, at);
  for (std::uintmax_t back : {1u, 20u}) flips.emplace_back(pack, pack_size - back);
  for (std::uintmax_t at : {0u, 4u, 7u, 8u, 8u + 4 * 255 + 3}) flips.emplace_back(index, at);
  for (std::uintmax_t back : {1u, 21u, 40u, 41u, 45u}) flips.emplace_back(index, index_size - back);
  std::mt19937 rng(11);
  for (int k = 0; k < 60; ++k) flips.emplace_back(pack, rng() % pack_size);
  for (int k = 0; k < 20; ++k) flips.emplace_back(index, rng() % index_size);
  int answered = 0;
  for (std::size_t trial = 0; trial < flips.size(); ++trial) {
    const auto& [target, at] = flips[trial];
    const fs::path copy = repo.root() / ("damaged" + std::to_string(trial));
    fs::create_directories(copy / "pack");
    for (const fs::path& file : {pack, index}) fs::copy_file(file, copy / "pack" / file.filename());
    {
      std::fstream f(copy / "pack" / target.filename(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(at));
      const char old = static_cast<char>(f.get());
      f.seekp(static_cast<std::streamoff>(at));
      f.put(static_cast<char>(old ^ (1 << (trial % 8))));
    }
    ensure_git_library();
    git_odb* raw = nullptr;
    ASSERT_EQ(git_odb_open(&raw, copy.c_str()), 0);
    const Odb library(raw);
    PackObjects packs({copy});
    for (const auto& [id, expected] : objects) {
      auto read = packs.read(id);
      if (!read) continue;
      ++answered;
      // As the chain reads without this reader: the library's backends,
      // unchecked against the id.
      auto theirs = read_unchecked(*library, id);
      ASSERT_TRUE(theirs) << "trial " << trial << " byte " << at << " " << id.hex() << ": " << theirs.error().text;
      EXPECT_EQ(read->type, theirs->type());
      EXPECT_EQ(read->bytes(), theirs->bytes());
    }
    git_error_clear();
    fs::remove_all(copy);
  }
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace varno::git::detail
