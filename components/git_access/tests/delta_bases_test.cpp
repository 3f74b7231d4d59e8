// The root of a packed object's delta chain, against git's own account of
// the pack (`cat-file --batch-check` with each object's delta base).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>

#include "git_access/delta_bases.hpp"
#include "test_support/git_fixture.hpp"

namespace varno::git {
namespace {

using testing::GitRepo;

// A family of objects that git stores as deltas of one another: versions
// of one generated header, a large one and smaller ones cut from it (git
// looks for bases among the objects of a path, larger ones first), and a
// file of its own.
void write_family(const GitRepo& repo) {
  std::string header;
  for (int i = 0; i < 20000; ++i) header += "#define REG_" + std::to_string(i) + "_MASK 0x" + std::to_string(i * 7) + "\n";
  repo.write("other.txt", "a file of its own\n");
  for (const std::string& version : {header, header.substr(0, header.size() / 2) + "/* half */\n",
                                     header.substr(0, header.size() / 10) + "/* tenth */\n",
                                     header.substr(0, header.size() / 10) + "/* tenth, again */\n"}) {
    repo.write("asic/regs_mask.h", version);
    repo.commit_all();
  }
}

// Each object's expected root size from git: 0 for an object stored whole,
// else the size of the whole object its chain of delta bases ends in.
std::map<std::string, std::uint64_t> roots_from_git(const GitRepo& repo) {
  std::istringstream listing(
      repo.git("cat-file --batch-all-objects --batch-check='%(objectname) %(objectsize) %(deltabase)'"));
  std::map<std::string, std::pair<std::uint64_t, std::string>> objects;
  std::string id, base;
  std::uint64_t size = 0;
  while (listing >> id >> size >> base) objects[id] = {size, base};
  const std::string none(40, '0');
  std::map<std::string, std::uint64_t> roots;
  for (const auto& [object, entry] : objects) {
    std::string at = entry.second;
    std::uint64_t root = 0;
    while (at != none) {
      root = objects.at(at).first;
      at = objects.at(at).second;
    }
    roots[object] = root;
  }
  return roots;
}

TEST(DeltaBases, RootOfEveryChainIsTheOneGitRecords) {
  struct Case {
    const char* name;
    const char* repack;
  };
  const Case cases[] = {
      {"bases at an offset back", "-c repack.useDeltaBaseOffset=true repack -adfq"},
      {"bases named by id", "-c repack.useDeltaBaseOffset=false repack -adfq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    write_family(repo);
    repo.git(c.repack);
    const auto roots = roots_from_git(repo);
    std::size_t deltas = 0;
    auto repository = repo.open();
    const DeltaBases bases = DeltaBases::open(*repository);
    EXPECT_EQ(bases.pack_count(), 1u);
    for (const auto& [hex, root] : roots) {
      SCOPED_TRACE(hex);
      EXPECT_EQ(bases.root_size(*Oid::from_hex(hex)), root);
      if (root > 0) ++deltas;
    }
    // The family is stored as deltas of its largest member.
    EXPECT_GE(deltas, 3u);
    EXPECT_EQ(bases.root_size(repo.rev("HEAD:other.txt")), 0u);
    EXPECT_GT(bases.root_size(repo.rev("HEAD~1:asic/regs_mask.h")), 100'000u);
  }
}

TEST(DeltaBases, AlternatesAreReadAndOtherFilesLeftAlone) {
  GitRepo origin;
  write_family(origin);
  origin.git("repack -adfq");
  const auto roots = roots_from_git(origin);
  const Oid tenth = origin.rev("HEAD~1:asic/regs_mask.h");
  const std::uint64_t root = roots.at(tenth.hex());
  ASSERT_GT(root, 0u);

  // A shared clone reads its objects from the origin's directory.
  test_support::ScratchDir scratch("varno-delta-bases");
  const std::filesystem::path clone = scratch.path() / "clone";
  test_support::sh("git clone -q --shared " + test_support::shell_quote(origin.root().string()) + " " +
                   test_support::shell_quote(clone.string()));
  auto repository = open_repository(clone);
  ASSERT_TRUE(repository) << repository.error().message();
  EXPECT_EQ(DeltaBases::open(**repository).root_size(tenth), root);

  // A FIFO where a pack index belongs is passed over, not waited on; loose
  // objects have no chain.
  const std::filesystem::path pack_dir = clone / ".git" / "objects" / "pack";
  std::filesystem::create_directories(pack_dir);
  ASSERT_EQ(::mkfifo((pack_dir / "pack-0000000000000000000000000000000000000000.idx").c_str(), 0600), 0);
  const DeltaBases with_fifo = DeltaBases::open(**repository);
  EXPECT_EQ(with_fifo.pack_count(), 1u);
  EXPECT_EQ(with_fifo.root_size(tenth), root);
  origin.write("loose.txt", "loose\n");
  origin.commit_all();
  EXPECT_EQ(DeltaBases::open(**repository).root_size(origin.rev("HEAD:loose.txt")), 0u);
}

}  // namespace
}  // namespace varno::git
