// The reader of a version 2 pack index's layout against git's own listing
// of the indexes it writes (`git show-index`), with and without a 64-bit
// offset table; and over damaged copies, where the object reader and the
// delta-base hints take the same index as the layout does, and the library
// reads through none that the layout refuses (a version 1 index aside: it
// is left to the library).
#include <git2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "git_access/delta_bases.hpp"
#include "git_access/git_repository.hpp"
#include "pack_index_layout.hpp"
#include "pack_objects.hpp"
#include "test_support/git_fixture.hpp"

namespace varno::git::detail {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::shell_quote;

struct Listed {
  Oid id;
  std::uint64_t offset = 0;
  std::uint32_t crc = 0;
};

struct Packed {
  fs::path pack, index;
  std::vector<Listed> listed;  // in the index's order
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void store(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A repository of a few commits in one pack, its index rewritten by
// `index-pack` with `index_version` when given.
Packed pack_of(const GitRepo& repo, const char* index_version) {
  for (int c = 0; c < 3; ++c) {
    repo.write("a.txt", std::string(2000, 'a') + std::to_string(c));
    repo.write("dir/b.txt", "b " + std::to_string(c) + "\n");
    repo.commit_all();
  }
  repo.git("repack -adq");
  Packed out;
  for (const auto& entry : fs::directory_iterator(repo.root() / ".git" / "objects" / "pack")) {
    if (entry.path().extension() == ".pack") out.pack = entry.path();
    if (entry.path().extension() == ".idx") out.index = entry.path();
  }
  if (index_version != nullptr) {
    fs::permissions(out.index, fs::perms::owner_write, fs::perm_options::add);
    repo.git(std::string("index-pack --index-version=") + index_version + " -o " +
             shell_quote(out.index.string() + ".new") + " " + shell_quote(out.pack.string()));
    fs::rename(out.index.string() + ".new", out.index);
  }
  std::istringstream lines(repo.git("show-index < " + shell_quote(out.index.string())));
  std::string hex, crc;
  Listed item;
  while (lines >> item.offset >> hex >> crc) {
    item.id = *Oid::from_hex(hex);
    item.crc = static_cast<std::uint32_t>(std::stoul(crc.substr(1, 8), nullptr, 16));
    out.listed.push_back(item);
  }
  return out;
}

// The bytes of an index in memory, as a layout source.
auto source_of(const std::string& bytes) {
  return [&bytes](std::uint64_t at, std::size_t length, std::uint8_t*) -> const std::uint8_t* {
    if (at > bytes.size() || length > bytes.size() - at) return nullptr;
    return reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
  };
}

std::optional<PackIndexLayout> parse(const std::string& bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return PackIndexLayout::parse({data, std::min(bytes.size(), PackIndexLayout::kHeadBytes)}, bytes.size());
}

TEST(PackIndexLayout, FindsEveryEntryWhereGitListsIt) {
  for (const char* index_version : {static_cast<const char*>(nullptr), "2,12"}) {
    SCOPED_TRACE(index_version == nullptr ? "as repack wrote it" : "every offset but the first in the 64-bit table");
    GitRepo repo;
    const Packed packed = pack_of(repo, index_version);
    const std::string bytes = slurp(packed.index);
    const auto layout = parse(bytes);
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->count(), packed.listed.size());
    EXPECT_EQ(layout->large_count(), index_version == nullptr ? 0 : packed.listed.size() - 1);
    const auto read = source_of(bytes);
    const std::uint64_t pack_size = fs::file_size(packed.pack);
    for (const Listed& item : packed.listed) {
      SCOPED_TRACE(item.id.hex());
      const auto position = layout->position_of(read, item.id);
      ASSERT_TRUE(position);
      EXPECT_EQ(layout->entry_offset(read, *position, pack_size), item.offset);
      EXPECT_EQ(PackIndexLayout::load_be32(read(layout->crc_at(*position), 4, nullptr)), item.crc);
      Oid absent = item.id;
      absent.bytes[Oid::kSize - 1] ^= 1;
      if (std::none_of(packed.listed.begin(), packed.listed.end(), [&](const Listed& l) { return l.id == absent; })) {
        EXPECT_FALSE(layout->position_of(read, absent));
      }
    }
  }
}

TEST(PackIndexLayout, DamagedIndexesAreTakenAsTheLibraryTakesThem) {
  using Damage = std::function<void(std::string& index, const GitRepo& repo, const Packed& packed)>;
  const auto fanout_at = [](std::size_t i) { return std::size_t{8 + 4 * i}; };
  const auto put_be32 = [](std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>(value >> (24 - 8 * k));
  };
  const auto insert_before_trailer = [](std::size_t n) {
    return [n](std::string& index, const GitRepo&, const Packed&) {
      index.insert(index.size() - 2 * Oid::kSize, std::string(n, '\0'));
    };
  };
  struct Case {
    const char* name;
    const char* index_version;  // as in pack_of
    Damage damage;
    bool parsed;   // by the layout
    bool opened;   // by both readers: also the pack checks
    bool library;  // reads an object through the copy
  };
  const Case cases[] = {
      {"untouched", "2,12", [](std::string&, const GitRepo&, const Packed&) {}, true, true, true},
      {"bad magic", nullptr, [](std::string& index, const GitRepo&, const Packed&) { index[1] ^= 0x20; }, false, false,
       false},
      {"version 1", nullptr,
       [](std::string& index, const GitRepo& repo, const Packed& packed) {
         repo.git("index-pack --index-version=1 -o " + shell_quote((repo.root() / "v1.idx").string()) + " " +
                  shell_quote(packed.pack.string()));
         index = slurp(repo.root() / "v1.idx");
       },
       false, false, true},
      {"decreasing fan-out", nullptr,
       [&](std::string& index, const GitRepo&, const Packed& packed) {
         put_be32(index, fanout_at(0), static_cast<std::uint32_t>(packed.listed.size() + 1));
       },
       false, false, false},
      {"one 64-bit offset too few for its tables", nullptr,
       [](std::string& index, const GitRepo&, const Packed&) { index.erase(index.size() - 2 * Oid::kSize - 8, 8); },
       false, false, false},
      {"a 64-bit offset for every entry and one more", "2,12", insert_before_trailer(8), false, false, false},
      {"half a 64-bit offset past the tables", nullptr, insert_before_trailer(4), true, true, true},
      {"the checksum of another pack", nullptr,
       [](std::string& index, const GitRepo&, const Packed&) { index[index.size() - 2 * Oid::kSize] ^= 1; }, true,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    const Packed packed = pack_of(repo, c.index_version);
    std::string index = slurp(packed.index);
    c.damage(index, repo, packed);
    EXPECT_EQ(parse(index).has_value(), c.parsed);

    const fs::path copy = repo.root() / "copy";
    fs::create_directories(copy / "pack");
    fs::copy_file(packed.pack, copy / "pack" / packed.pack.filename());
    store(copy / "pack" / packed.index.filename(), index);
    EXPECT_EQ(PackObjects({copy}).pack_count(), c.opened ? 1u : 0u);
    EXPECT_EQ(DeltaBases::open_objects_dir(copy).pack_count(), c.opened ? 1u : 0u);

    ensure_git_library();
    git_odb* raw = nullptr;
    ASSERT_EQ(git_odb_open(&raw, copy.c_str()), 0);
    const Odb library(raw);
    git_oid id;
    std::memcpy(id.id, packed.listed.front().id.bytes.data(), Oid::kSize);
    git_odb_object* object = nullptr;
    EXPECT_EQ(git_odb_read(&object, library.get(), &id) == 0, c.library);
    git_odb_object_free(object);
    git_error_clear();
  }
}

// A 32-bit word naming a row past the 64-bit table answers no offset, and
// no object, while every other entry still reads.
TEST(PackIndexLayout, AWideOffsetPastItsTableIsNoEntry) {
  GitRepo repo;
  const Packed packed = pack_of(repo, "2,12");
  std::string index = slurp(packed.index);
  auto layout = parse(index);
  ASSERT_TRUE(layout);
  // Any entry but the one at the pack's first offset, which fits 32 bits.
  const Listed& damaged = packed.listed[packed.listed.front().offset == 12 ? 1 : 0];
  const auto position = layout->position_of(source_of(index), damaged.id);
  ASSERT_TRUE(position);
  const std::uint32_t word = 0x80000000u | static_cast<std::uint32_t>(layout->large_count());
  for (int k = 0; k < 4; ++k) index[layout->offset_at(*position) + k] = static_cast<char>(word >> (24 - 8 * k));
  layout = parse(index);
  ASSERT_TRUE(layout);
  EXPECT_FALSE(layout->entry_offset(source_of(index), *position, fs::file_size(packed.pack)));

  const fs::path copy = repo.root() / "copy";
  fs::create_directories(copy / "pack");
  fs::copy_file(packed.pack, copy / "pack" / packed.pack.filename());
  store(copy / "pack" / packed.index.filename(), index);
  PackObjects objects({copy});
  ASSERT_EQ(objects.pack_count(), 1u);
  for (const Listed& item : packed.listed) EXPECT_EQ(objects.read(item.id).has_value(), &item != &damaged) << item.id.hex();
}

}  // namespace
}  // namespace varno::git::detail
