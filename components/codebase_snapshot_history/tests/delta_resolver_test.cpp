#include "codebase_snapshot_history/delta_resolver.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "base/free_memory.hpp"
#include "base/sha1.hpp"
#include "history_test_support.hpp"
#include "snapvault/objects/pack_entry.hpp"
#include "test_support/pack_bytes.hpp"

namespace codebase_snapshot_history::testing {
namespace {

// Every blob of the repository's packs.
std::vector<std::string> blob_ids(const GitRepo& repo) {
  std::istringstream lines(
      repo.git("cat-file --batch-all-objects --batch-check='%(objecttype) "
               "%(objectname)'"));
  std::vector<std::string> out;
  std::string type, id;
  while (lines >> type >> id)
    if (type == "blob") out.push_back(id);
  return out;
}

std::string bytes_of(const DeltaResolver::Resolved& resolved) {
  if (resolved.in_memory) {
    EXPECT_EQ(resolved.bytes.size(), resolved.size);
    return std::string(resolved.bytes.begin(), resolved.bytes.end());
  }
  std::string out(resolved.size, '\0');
  EXPECT_EQ(::pread(resolved.fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

// `size` bytes that do not compress, the same for the same seed.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Each delta blob is rebuilt exactly as git reads it, its size known from
// the probe beforehand: chains of small texts, offset and reference deltas,
// texts rebuilt in memory from one rebuilt in a file, a base larger than the
// block cache whose copies jump around it, and a delta larger than a piece;
// with rebuilt levels kept for later chains, and with none kept, in memory,
// in scratch files, or both.
TEST(DeltaResolver, RebuildsWhatGitReads) {
  struct Case {
    const char* label;
    const char* repack;
  };
  const Case cases[] = {
      {"offset deltas", "repack -a -d -f -q --window=10 --depth=50"},
      {"reference deltas", "-c repack.useDeltaBaseOffset=false repack -a -d -f -q --window=10 --depth=50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GitRepo repo;
    std::string text;
    for (int line = 0; line < 300; ++line) text += "line " + std::to_string(line) + " of a shared text\n";
    for (int i = 0; i < 5; ++i)
      repo.write("t" + std::to_string(i) + ".txt", text + "variant " + std::to_string(i) + "\n");
    // 5 MiB, then the same 64 KiB blocks in reverse order with a few edits.
    constexpr std::size_t kBlock = 65536, kBlocks = 80;
    const std::string big = noise(kBlock * kBlocks, 7);
    std::string shuffled;
    for (std::size_t b = kBlocks; b-- > 0;) shuffled += big.substr(b * kBlock, kBlock) + (b % 9 == 0 ? "edit" : "");
    repo.write("big.bin", big);
    repo.write("shuffled.bin", shuffled);
    // Whichever is the delta of the other, its own data inflates to more
    // than one piece of 64 KiB, from far fewer bytes of its entry.
    for (const std::string version : {"one", "two"}) {
      std::string inserted;
      for (int line = 0; line < 20000; ++line) inserted += "inserted line " + std::to_string(line) + " " + version + "\n";
      repo.write("inserted-" + version + ".bin", big.substr(0, kBlock * 40) + inserted + big.substr(kBlock * 40));
    }
    // A chain of 10 KB, 18 KB and 8 KB texts (git makes the middle one the
    // delta of the first, the last the delta of the middle one).
    std::string doc;
    for (int line = 0; line < 1000; ++line) doc += "document line " + std::to_string(line) + "\n";
    repo.write("a/doc.txt", doc);
    repo.write("b/doc.txt", doc.substr(0, 10000) + "edited\n");
    repo.write("f/m.txt", doc.substr(5000, 8000));
    repo.commit_all("one");
    repo.git(c.repack);

    const std::vector<SourcePack> sources = open_source_packs(repo.root() / ".git/objects");
    ASSERT_EQ(sources.size(), 1u);
    // "<id> blob <size> <size in pack> <offset> <depth> <base id>"
    const std::string listing = repo.git("verify-pack -v " + sources[0].path().string());
    const auto base_of = [&](const std::string& path) {
      const std::string id = trim(repo.git("rev-parse HEAD:" + path));
      std::istringstream lines(listing);
      std::string line;
      while (std::getline(lines, line) && !line.starts_with(id)) {
      }
      const std::size_t space = line.rfind(' ');
      return std::pair(id, line.substr(space + 1));
    };
    {
      std::istringstream lines(listing);
      std::string id, type;
      std::uint64_t size = 0, largest_delta = 0;
      std::string rest;
      while (lines >> id >> type >> size && std::getline(lines, rest))
        if (type == "blob" && std::count(rest.begin(), rest.end(), ' ') == 4) largest_delta = std::max(largest_delta, size);
      ASSERT_GT(largest_delta, 65536u) << "no delta is larger than a piece";
    }
    const auto [short_doc, short_base] = base_of("b/doc.txt");
    const auto [long_doc, long_base] = base_of("a/doc.txt");
    const auto [part, part_base] = base_of("f/m.txt");
    ASSERT_EQ(long_base, short_doc);
    ASSERT_EQ(part_base, long_doc);
    struct Budgets {
      std::uint64_t scratch, memory;
    };
    // Under 256 KiB of memory, levels of up to 16 KiB are in memory: the
    // 8 KB text is rebuilt in memory from one in a file rebuilt from memory.
    const Budgets budgets[] = {{kScratchBytes, kMemoryBytes}, {kScratchBytes, 0}, {0, 0}, {0, 262144}};
    for (const Budgets& budget : budgets) {
      SCOPED_TRACE(::testing::Message() << "scratch " << budget.scratch << ", memory " << budget.memory);
      test_support::ScratchDir scratch("history-delta");
      DeltaResolver resolver(sources, scratch.path(), budget.scratch, budget.memory);
      std::size_t resolved_count = 0, in_memory = 0;
      bool large = false;
      for (const std::string& hex : blob_ids(repo)) {
        const auto id = *snapvault::Oid::from_hex(hex);
        auto probe = resolver.probe(id);
        if (!probe) {
          EXPECT_EQ(probe.error(), "not a delta") << hex;
          continue;
        }
        EXPECT_EQ(probe->size, std::stoull(repo.git("cat-file -s " + hex))) << hex;
        auto resolved = resolver.resolve(id);
        ASSERT_TRUE(resolved) << hex << ": " << resolved.error();
        EXPECT_EQ(resolved->kind, ObjectKind::Blob);
        EXPECT_TRUE(bytes_of(*resolved) == repo.git("cat-file blob " + hex)) << hex;
        ++resolved_count;
        in_memory += resolved->in_memory ? 1 : 0;
        large = large || resolved->size > DeltaResolver::kBlockSize * DeltaResolver::kCachedBlocks;
        if (budget.memory == 262144 && (hex == long_doc || hex == part)) {
          EXPECT_EQ(resolved->in_memory, hex == part);
        }
      }
      EXPECT_GE(resolved_count, 3u);
      EXPECT_EQ(in_memory > 0, budget.memory > 0);
      EXPECT_TRUE(large) << "the large blob was not stored as a delta";
    }
  }
}

// A damaged delta is an error, never a wrong object or a read out of bounds.
TEST(DeltaResolver, DamagedDeltasAreErrors) {
  GitRepo repo;
  std::string text;
  for (int line = 0; line < 300; ++line) text += "line " + std::to_string(line) + " of a shared text\n";
  repo.write("a.txt", text);
  repo.write("b.txt", text + "one more line\n");
  repo.commit_all("one");
  repo.git("repack -a -d -f -q --window=10");
  const auto sources = open_source_packs(repo.root() / ".git/objects");
  ASSERT_EQ(sources.size(), 1u);
  std::string delta_hex;
  std::uint64_t delta_offset = 0;
  {
    test_support::ScratchDir scratch("history-delta");
    DeltaResolver resolver(sources, scratch.path());
    for (const std::string& hex : blob_ids(repo)) {
      if (!resolver.probe(*snapvault::Oid::from_hex(hex))) continue;
      delta_hex = hex;
      delta_offset = show_index(sources[0].path()).at(hex).offset;
    }
  }
  ASSERT_FALSE(delta_hex.empty());

  // Each damage on a fresh copy of the pack: the zlib stream, then the last
  // byte of the entry header (the base distance).
  for (const std::uint64_t at : {delta_offset + 6, delta_offset + 1}) {
    SCOPED_TRACE(at);
    test_support::ScratchDir copy("history-delta-copy");
    fs::create_directories(copy.path() / "pack");
    for (const auto& ext : {".idx", ".pack"}) {
      fs::path from = sources[0].path();
      from.replace_extension(ext);
      fs::copy_file(from, copy.path() / "pack" / from.filename());
    }
    {
      std::fstream file(copy.path() / "pack" / sources[0].path().filename(),
                        std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(static_cast<std::streamoff>(at));
      const char byte = static_cast<char>(file.get());
      file.seekp(static_cast<std::streamoff>(at));
      file.put(static_cast<char>(byte ^ 0x5a));
    }
    const auto damaged = open_source_packs(copy.path());
    ASSERT_EQ(damaged.size(), 1u);
    test_support::ScratchDir scratch("history-delta");
    DeltaResolver resolver(damaged, scratch.path());
    EXPECT_FALSE(resolver.resolve(*snapvault::Oid::from_hex(delta_hex)));
  }
}

// A pack of tiny objects, each an offset delta of one base: levels of two
// bytes each still count against the memory budget, so keeping them is
// bounded by it and not by the number of objects in the pack.
TEST(DeltaResolver, TinyLevelsStayWithinTheMemoryBudget) {
  namespace pack_bytes = test_support::pack_bytes;
  if (!base::uses_c_library_heap()) GTEST_SKIP() << "the heap's use is read from the C library's allocator";
  constexpr std::uint32_t kDeltas = 30000;
  const std::string base = "base";
  const auto content_of = [](std::uint32_t i) { return std::string{static_cast<char>(i >> 8), static_cast<char>(i)}; };
  std::string pack = std::string("PACK\0\0\0\2", 8);
  for (const std::uint32_t count = kDeltas + 1; const int shift : {24, 16, 8, 0})
    pack += static_cast<char>(count >> shift);
  const std::size_t base_offset = pack.size();
  pack += pack_bytes::type_and_size(3, base.size()) + pack_bytes::deflated(base, 1);
  for (std::uint32_t i = 0; i < kDeltas; ++i) {
    // Source size 4, result size 2, then both bytes inserted.
    const std::string delta = std::string{4, 2, 2} + content_of(i);
    pack += pack_bytes::type_and_size(6, delta.size()) + pack_bytes::base_distance(pack.size() - base_offset) +
            pack_bytes::deflated(delta, 1);
  }
  const auto trailer = base::Sha1::of(pack).digest;
  pack.append(reinterpret_cast<const char*>(trailer.data()), trailer.size());
  test_support::ScratchDir objects("history-delta-tiny");
  fs::create_directories(objects.path() / "pack");
  const fs::path pack_path = objects.path() / "pack" / "pack-tiny.pack";
  test_support::write_file(pack_path, pack);
  sh("git index-pack " + shell_quote(pack_path.string()) + " > /dev/null");
  const std::vector<SourcePack> sources = open_source_packs(objects.path());
  ASSERT_EQ(sources.size(), 1u);

  test_support::ScratchDir scratch("history-delta");
  DeltaResolver resolver(sources, scratch.path());
  const auto id_of = [](const std::string& content) {
    base::Sha1 sha;
    sha.update(snapvault::pack::object_header(ObjectKind::Blob, content.size()));
    sha.update(content);
    snapvault::Oid id;
    id.bytes = sha.finish().digest;
    return id;
  };
  const auto resolve = [&](std::uint32_t i) {
    auto resolved = resolver.resolve(id_of(content_of(i)));
    ASSERT_TRUE(resolved) << i << ": " << resolved.error();
    ASSERT_TRUE(resolved->in_memory);
    EXPECT_EQ(bytes_of(*resolved), content_of(i)) << i;
  };
  // The resolver's caches fill on the first objects; what grows after them
  // is what the kept levels hold.
  constexpr std::uint32_t kWarmUp = 100;
  for (std::uint32_t i = 0; i < kWarmUp; ++i) ASSERT_NO_FATAL_FAILURE(resolve(i));
  const std::size_t before = ::mallinfo2().uordblks;
  for (std::uint32_t i = kWarmUp; i < kDeltas; ++i) ASSERT_NO_FATAL_FAILURE(resolve(i));
  const std::size_t after = ::mallinfo2().uordblks;
  EXPECT_LT(after - std::min(after, before), kMemoryBytes + kMemoryBytes / 2)
      << "the kept levels of " << kDeltas << " objects of two bytes";
}

}  // namespace
}  // namespace codebase_snapshot_history::testing
