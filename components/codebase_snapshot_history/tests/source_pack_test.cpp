#include "codebase_snapshot_history/source_pack.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "history_test_support.hpp"

namespace codebase_snapshot_history::testing {
namespace {

// `git show-index`: id -> offset and CRC32 ("" in a version 1 index).
std::map<std::string, std::pair<std::uint64_t, std::string>> listing(const fs::path& pack) {
  fs::path idx = pack;
  idx.replace_extension("idx");
  std::map<std::string, std::pair<std::uint64_t, std::string>> out;
  std::istringstream lines(sh("git show-index < " + shell_quote(idx.string())));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string offset, id, crc;
    fields >> offset >> id >> crc;
    out[id] = {std::stoull(offset), crc};
  }
  return out;
}

// Every id of a pack is found where `git show-index` puts it, with its CRC32,
// and ids it does not list are not found: 20,000 blobs, so that some share
// the first three bytes of their ids, in version 2 and version 1 indexes.
TEST(SourcePack, FindsWhatShowIndexLists) {
  GitRepo repo;
  std::string stream;
  for (int i = 0; i < 20000; ++i) {
    const std::string data = "blob " + std::to_string(i) + "\n";
    stream += "blob\ndata " + std::to_string(data.size()) + "\n" + data + "\n";
  }
  test_support::write_file(repo.root() / "stream", stream);
  repo.git("fast-import --quiet < " + shell_quote((repo.root() / "stream").string()));
  for (const char* repack : {"repack -a -d -q --keep-unreachable", "-c pack.indexVersion=1 repack -a -d -f -q --keep-unreachable"}) {
    SCOPED_TRACE(repack);
    repo.git(repack);
    const std::vector<SourcePack> sources = open_source_packs(repo.root() / ".git/objects");
    ASSERT_EQ(sources.size(), 1u);
    const SourcePack& source = sources[0];
    const auto listed = listing(source.path());
    ASSERT_EQ(listed.size(), 20000u);
    std::set<std::string> prefixes;
    for (const auto& [hex, entry] : listed) {
      prefixes.insert(hex.substr(0, 6));
      const auto position = source.find(*snapvault::Oid::from_hex(hex));
      ASSERT_TRUE(position) << hex;
      EXPECT_EQ(source.offset(*position), entry.first) << hex;
      auto crc = source.crc32(*position);
      ASSERT_TRUE(crc);
      EXPECT_EQ(source.has_crc() ? fmt::format("({:08x})", *crc) : "", entry.second) << hex;
      // The same id with its last byte changed is not listed (almost surely).
      std::string other = hex;
      other.back() = other.back() == '0' ? '1' : '0';
      if (!listed.contains(other)) {
        EXPECT_FALSE(source.find(*snapvault::Oid::from_hex(other))) << other;
      }
    }
    EXPECT_LT(prefixes.size(), listed.size()) << "no two ids share their first three bytes";
  }
}

}  // namespace
}  // namespace codebase_snapshot_history::testing
