#include "snapvault/objects/pack_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "snapvault/graph/file_sha256.hpp"
#include "snapvault/objects/pack_file_name.hpp"
#include "storage/ordered_entries.hpp"
#include "test_support.hpp"

namespace snapvault {
namespace {

using namespace snapvault::test;

struct Obj {
  ObjectKind kind;
  std::string content;
};

// A blob, a tree naming it, a commit of the tree and a tag of the commit, all
// of a form git accepts.
std::vector<Obj> sample_objects() {
  std::vector<Obj> out;
  out.push_back({ObjectKind::Blob, "hello\n"});
  out.push_back({ObjectKind::Blob, std::string(100000, 'x') + "tail"});
  out.push_back({ObjectKind::Blob, ""});
  const Oid blob = *Oid::from_hex("ce013625030ba8dba906f756967f9e9ca394464a");  // "hello\n"
  std::string tree = "100644 a.txt";
  tree += '\0';
  tree.append(reinterpret_cast<const char*>(blob.bytes.data()), 20);
  out.push_back({ObjectKind::Tree, tree});
  return out;
}

std::string git_hash(ObjectKind kind, const std::string& content, const fs::path& scratch) {
  const fs::path f = scratch / "hash-input";
  write_file(f, content);
  return trim(sh("git hash-object -t " + std::string(object_kind_name(kind)) + " " + quote(f.string())).out);
}

// Index bytes git writes for the pack, and the name it gives.
std::pair<std::string, std::string> git_index_of(const fs::path& pack, const fs::path& scratch) {
  const fs::path idx = scratch / "git.idx";
  const auto r = sh("git index-pack -o " + quote(idx.string()) + " " + quote(pack.string()), true);
  return {read_file(idx), trim(r.out)};
}

TEST(PackWriter, PacksAreAcceptedAndReadBackByGit) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "objects" / "pack";
  PackWriter writer(dir);
  std::vector<Obj> objects = sample_objects();
  std::vector<Oid> ids;
  for (const Obj& o : objects) {
    auto id = writer.write_object(o.kind, bytes(o.content));
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->hex(), git_hash(o.kind, o.content, scratch.path()));
    ids.push_back(*id);
  }
  // A commit of the tree and a tag of the commit.
  const std::string commit = "tree " + ids[3].hex() +
                             "\nauthor A <a@example.com> 0 +0000\ncommitter A <a@example.com> 0 +0000\n\nmsg\n";
  auto commit_id = writer.write_object(ObjectKind::Commit, bytes(commit));
  ASSERT_TRUE(commit_id);
  EXPECT_EQ(commit_id->hex(), git_hash(ObjectKind::Commit, commit, scratch.path()));
  const std::string tag =
      "object " + commit_id->hex() + "\ntype commit\ntag v1\ntagger A <a@example.com> 0 +0000\n\nmsg\n";
  auto tag_id = writer.write_object(ObjectKind::Tag, bytes(tag));
  ASSERT_TRUE(tag_id);
  EXPECT_EQ(tag_id->hex(), git_hash(ObjectKind::Tag, tag, scratch.path()));
  objects.push_back({ObjectKind::Commit, commit});
  objects.push_back({ObjectKind::Tag, tag});
  ids.push_back(*commit_id);
  ids.push_back(*tag_id);

  auto packs = writer.finish();
  ASSERT_TRUE(packs) << packs.error().message();
  ASSERT_EQ(packs->size(), 1u);
  const fs::path pack = packs->front();
  fs::path idx = pack;
  idx.replace_extension(".idx");
  EXPECT_EQ(list_dir(dir), (std::vector<fs::path>{idx.filename(), pack.filename()}));

  const auto verify = sh("git verify-pack -v " + quote(idx.string()), true);
  EXPECT_EQ(verify.status, 0) << verify.out;
  const auto [git_idx, git_name] = git_index_of(pack, scratch.path());
  EXPECT_TRUE(git_idx == read_file(idx)) << "index differs from git's";
  EXPECT_EQ("pack-" + git_name + ".pack", pack.filename().string());
  auto parsed = pack_file_name::parse_id(pack);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->hex(), git_name);

  // Every object reads back through git from a scratch repository.
  const fs::path repo = scratch.path() / "repo";
  ASSERT_EQ(sh("git init -q " + quote(repo.string())).status, 0);
  fs::copy(pack, repo / ".git/objects/pack");
  fs::copy(idx, repo / ".git/objects/pack");
  std::string request;
  for (const Oid& id : ids) request += id.hex() + "\n";
  write_file(scratch.path() / "request", request);
  const auto batch = sh("git -C " + quote(repo.string()) + " cat-file --batch < " +
                        quote((scratch.path() / "request").string()));
  std::string expected;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    expected += ids[i].hex() + " " + std::string(object_kind_name(objects[i].kind)) + " " +
                std::to_string(objects[i].content.size()) + "\n" + objects[i].content + "\n";
  }
  EXPECT_TRUE(batch.out == expected) << "cat-file --batch output differs";

  const auto digest = graph::file_sha256(pack);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size, fs::file_size(pack));
  std::string hex;
  for (auto b : digest->sha256) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, sh("sha256sum " + quote(pack.string())).out.substr(0, 64));
}

TEST(PackWriter, NothingWrittenLeavesNothingBehind) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "never";
  {
    PackWriter writer(dir);
    auto packs = writer.finish();
    ASSERT_TRUE(packs);
    EXPECT_TRUE(packs->empty());
    EXPECT_FALSE(fs::exists(dir));
  }
  {
    // A temporary pack opened without an entry.
    PackWriter writer(dir);
    ASSERT_TRUE(writer.ensure_temp_pack());
    EXPECT_EQ(list_dir(dir).size(), 1u);
    auto packs = writer.finish();
    ASSERT_TRUE(packs);
    EXPECT_TRUE(packs->empty());
    EXPECT_TRUE(list_dir(dir).empty());
  }
}

TEST(PackWriter, LimitOneGivesAPackPerEntry) {
  ScratchDir scratch;
  PackWriter writer(scratch.path());
  writer.with_max_pack_size(1);
  for (const char* c : {"a", "b", "c"}) ASSERT_TRUE(writer.write_object(ObjectKind::Blob, bytes(c)));
  auto packs = writer.finish();
  ASSERT_TRUE(packs);
  ASSERT_EQ(packs->size(), 3u);
  for (const fs::path& p : *packs) {
    fs::path idx = p;
    idx.replace_extension(".idx");
    EXPECT_EQ(sh("git verify-pack " + quote(idx.string()), true).status, 0);
  }
  EXPECT_EQ(list_dir(scratch.path()).size(), 6u);
}

TEST(PackWriter, EqualObjectsInEqualOrderGiveEqualNames) {
  ScratchDir scratch;
  auto write = [&](const fs::path& dir) {
    PackWriter writer(dir);
    for (const Obj& o : sample_objects()) EXPECT_TRUE(writer.write_object(o.kind, bytes(o.content)));
    return writer.finish()->front().filename();
  };
  const fs::path shared = scratch.path() / "shared";
  EXPECT_EQ(write(shared), write(shared));
  EXPECT_EQ(write(scratch.path() / "other"), write(shared));
  EXPECT_EQ(list_dir(shared).size(), 2u);
}

// A pack directory that cannot be made fails the write without poisoning:
// the writer is usable once the directory can be made.
TEST(PackWriter, UncreatableDirectoryDoesNotPoison) {
  ScratchDir scratch;
  write_file(scratch.path() / "blocker", "a file where the directory should be");
  PackWriter writer(scratch.path() / "blocker" / "pack");
  auto failed = writer.write_object(ObjectKind::Blob, bytes(std::string("x")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().type_name(), "Io");
  EXPECT_FALSE(writer.poisoned());
  fs::remove(scratch.path() / "blocker");
  ASSERT_TRUE(writer.write_object(ObjectKind::Blob, bytes(std::string("x"))));
  auto packs = writer.finish();
  ASSERT_TRUE(packs);
  EXPECT_EQ(packs->size(), 1u);
}

TEST(PackWriter, AMovedWriterKeepsItsOpenPack) {
  ScratchDir scratch;
  std::vector<PackWriter> writers;
  {
    PackWriter writer(scratch.path());
    ASSERT_TRUE(writer.write_object(ObjectKind::Blob, bytes(std::string("moved"))));
    writers.push_back(std::move(writer));
  }  // the moved-from writer goes away without touching the temporary pack
  auto packs = writers.front().finish();
  ASSERT_TRUE(packs);
  EXPECT_EQ(packs->size(), 1u);
}

TEST(PackWriter, EntryHeaderLengths) {
  std::uint8_t out[10];
  EXPECT_EQ(pack::entry_header_bytes(ObjectKind::Blob, 0, out), 1u);
  EXPECT_EQ(out[0], 0x30);
  EXPECT_EQ(pack::entry_header_bytes(ObjectKind::Blob, 15, out), 1u);
  EXPECT_EQ(pack::entry_header_bytes(ObjectKind::Blob, 16, out), 2u);
  EXPECT_EQ(out[0], 0xB0);
  EXPECT_EQ(out[1], 0x01);
  ASSERT_EQ(pack::entry_header_bytes(ObjectKind::Blob, std::uint64_t{1} << 32, out), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(out[i] & 0x80) << i;
  EXPECT_FALSE(out[5] & 0x80);
  EXPECT_EQ(pack::entry_header_bytes(ObjectKind::Commit, UINT64_MAX, out), 10u);
  EXPECT_EQ(out[0] & 0x70, 0x10);
}

TEST(PackWriter, EmptyBlobIsStoredWithTheOneByteHeader) {
  ScratchDir scratch;
  PackWriter writer(scratch.path());
  auto id = writer.write_object(ObjectKind::Blob, {});
  ASSERT_TRUE(id);
  EXPECT_EQ(id->hex(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  const fs::path pack = writer.finish()->front();
  EXPECT_EQ(static_cast<std::uint8_t>(read_file(pack)[12]), 0x30);
}

// Copies the entries of one pack into another, as the repack does.
struct SourcePack {
  fs::path pack;
  struct Entry {
    Oid id;
    std::uint64_t offset, length;
    std::uint32_t crc;
  };
  std::vector<Entry> entries;
};

SourcePack source_pack(const fs::path& dir) {
  PackWriter writer(dir);
  for (const Obj& o : sample_objects()) EXPECT_TRUE(writer.write_object(o.kind, bytes(o.content)));
  SourcePack out;
  out.pack = writer.finish()->front();
  fs::path idx = out.pack;
  idx.replace_extension(".idx");
  std::istringstream lines(sh("git show-index < " + quote(idx.string())).out);
  std::string offset, hex, crc;
  while (lines >> offset >> hex >> crc) {
    out.entries.push_back({*Oid::from_hex(hex), std::stoull(offset), 0,
                           static_cast<std::uint32_t>(std::stoul(crc.substr(1, 8), nullptr, 16))});
  }
  std::sort(out.entries.begin(), out.entries.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
  const std::uint64_t end = fs::file_size(out.pack) - 20;
  for (std::size_t i = 0; i < out.entries.size(); ++i)
    out.entries[i].length = (i + 1 < out.entries.size() ? out.entries[i + 1].offset : end) - out.entries[i].offset;
  return out;
}

std::shared_ptr<const io::FileHandle> open_shared(const fs::path& p) {
  return std::make_shared<const io::FileHandle>(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(PackWriter, RawCopiesMakeAValidPack) {
  ScratchDir scratch;
  const SourcePack src = source_pack(scratch.path() / "src");
  auto file = open_shared(src.pack);
  PackWriter writer(scratch.path() / "dst");
  for (const auto& e : src.entries) {
    RawEntrySource source{file, e.offset, e.length};
    ASSERT_TRUE(writer.copy_raw_entry(e.id, source, e.length, true, e.crc));
    EXPECT_EQ(source.remaining, 0u);
  }
  const fs::path pack = writer.finish()->front();
  EXPECT_EQ(pack.filename(), src.pack.filename());  // the same entries in the same order
}

// Objects for the checksum that follows the writes: the samples and a few
// MiB that deflate cannot shrink, so that the pack grows past several steps.
std::vector<Obj> large_objects() {
  std::vector<Obj> out = sample_objects();
  std::uint64_t state = 88172645463325252ull;
  for (int i = 0; i < 3; ++i) {
    std::string noise(1536 * 1024, '\0');
    for (char& c : noise) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      c = static_cast<char>(state);
    }
    out.push_back({ObjectKind::Blob, std::move(noise)});
  }
  return out;
}

std::pair<std::string, std::string> pack_and_index(const fs::path& pack) {
  fs::path idx = pack;
  idx.replace_extension(".idx");
  return {read_file(pack), read_file(idx)};
}

// Whatever the hint (right, too high, too low), and whether objects are
// written whole or prepared elsewhere, the pack and its index are the bytes
// of a writer without a hint.
TEST(PackWriter, EntryCountHintsAndPreparedEntriesGiveTheSamePack) {
  ScratchDir scratch;
  const std::vector<Obj> objects = large_objects();
  PackWriter plain(scratch.path() / "plain");
  for (const Obj& o : objects) ASSERT_TRUE(plain.write_object(o.kind, bytes(o.content)));
  const fs::path reference = plain.finish()->front();
  EXPECT_EQ(sh("git verify-pack " + quote(fs::path(reference).replace_extension(".idx").string()), true).status, 0);
  const auto expected = pack_and_index(reference);

  const std::uint32_t count = static_cast<std::uint32_t>(objects.size());
  const struct {
    std::uint32_t hint;
    bool prepared;
  } cases[] = {{count, false}, {count, true}, {count + 2, true}, {count - 1, false}, {0, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("hint {} prepared {}", c.hint, c.prepared));
    PackWriter writer(scratch.path() / fmt::format("hinted-{}", n++));
    writer.expecting_entries(c.hint).with_content_digest();
    pack::EntryDeflater deflater;
    for (const Obj& o : objects) {
      if (c.prepared) {
        PreparedEntry entry;
        ASSERT_TRUE(prepare_entry(o.kind, bytes(o.content), deflater, entry));
        EXPECT_EQ(entry.id.hex(), git_hash(o.kind, o.content, scratch.path()));
        ASSERT_TRUE(writer.write_prepared(entry));
      } else {
        ASSERT_TRUE(writer.write_object(o.kind, bytes(o.content)));
      }
    }
    auto packs = writer.finish();
    ASSERT_TRUE(packs.has_value()) << packs.error().message();
    EXPECT_EQ(packs->front().filename(), reference.filename());
    EXPECT_TRUE(pack_and_index(packs->front()) == expected);
    // The file's digest comes with the pack when the hint held.
    ASSERT_EQ(writer.content_digest().has_value(), c.hint == count);
    if (c.hint == count) {
      const auto digest = graph::file_sha256(packs->front()).value();
      EXPECT_EQ(writer.content_digest()->sha256, digest.sha256);
      EXPECT_EQ(writer.content_digest()->size, digest.size);
    }
    EXPECT_EQ(list_dir(packs->front().parent_path()).size(), 2u);  // no temporary file left
  }
}

// A writer dropped while its checksum thread follows it removes its
// temporary pack and stops the thread.
TEST(PackWriter, DroppingAHintedWriterRemovesItsTemporaryPack) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "pack";
  {
    PackWriter writer(dir);
    writer.expecting_entries(100);
    for (const Obj& o : large_objects()) ASSERT_TRUE(writer.write_object(o.kind, bytes(o.content)));
    EXPECT_EQ(list_dir(dir).size(), 1u);
  }
  EXPECT_TRUE(list_dir(dir).empty());
}

// Queued objects and stored entries reach the pack in the order queued,
// with or without worker threads, and more than the queue holds at once.
TEST(OrderedEntries, WriteInTheOrderQueued) {
  ScratchDir scratch;
  const SourcePack src = source_pack(scratch.path() / "src");
  auto file = open_shared(src.pack);
  std::vector<Obj> objects = large_objects();
  for (int i = 0; i < 1500; ++i) objects.push_back({ObjectKind::Blob, fmt::format("small object {}\n", i)});

  // Every fifth entry is a stored one copied, the rest whole objects.
  auto write_direct = [&](PackWriter& writer) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (i % 5 == 0) {
        const auto& e = src.entries[i / 5 % src.entries.size()];
        RawEntrySource source{file, e.offset, e.length};
        ASSERT_TRUE(writer.copy_raw_entry(e.id, source, e.length, true, e.crc));
      }
      ASSERT_TRUE(writer.write_object(objects[i].kind, bytes(objects[i].content)));
    }
  };
  PackWriter direct(scratch.path() / "direct");
  write_direct(direct);
  const auto expected = pack_and_index(direct.finish()->front());

  for (std::size_t threads : {0u, 3u}) {
    SCOPED_TRACE(threads);
    PackWriter writer(scratch.path() / fmt::format("ordered-{}", threads));
    OrderedEntries entries(writer, threads);
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (i % 5 == 0) {
        const auto& e = src.entries[i / 5 % src.entries.size()];
        ASSERT_TRUE(entries.add_raw(e.id, RawEntryRange{RawEntrySource{file, e.offset, e.length}, true, e.crc}));
      }
      ASSERT_TRUE(entries.add_object(objects[i].kind, std::vector<std::uint8_t>(objects[i].content.begin(),
                                                                                objects[i].content.end())));
    }
    ASSERT_TRUE(entries.finish());
    EXPECT_TRUE(pack_and_index(writer.finish()->front()) == expected);
  }
}

// A stored entry whose bytes no longer match its CRC fails at its turn; the
// entries before it were written.
TEST(OrderedEntries, ACopyFailureStopsTheWrites) {
  ScratchDir scratch;
  const SourcePack src = source_pack(scratch.path() / "src");
  auto file = open_shared(src.pack);
  PackWriter writer(scratch.path() / "out");
  OrderedEntries entries(writer, 2);
  const auto& e = src.entries.front();
  ASSERT_TRUE(entries.add_object(ObjectKind::Blob, std::vector<std::uint8_t>(100, 'a')));
  auto added = entries.add_raw(e.id, RawEntryRange{RawEntrySource{file, e.offset, e.length}, true, e.crc ^ 1});
  auto finished = added ? entries.finish() : added;
  ASSERT_FALSE(finished.has_value());
  EXPECT_TRUE(finished.error().message().starts_with("CRC32 mismatch for " + e.id.hex())) << finished.error().message();
  EXPECT_EQ(writer.count(), 1u);
}

TEST(PackWriter, CrcMismatchPoisonsTheWriter) {
  ScratchDir scratch;
  const SourcePack src = source_pack(scratch.path() / "src");
  auto capture = std::make_shared<CapturingDispatcher>("snapvault::objects::pack::writer");
  base::log::DefaultGuard guard(capture);
  const fs::path dir = scratch.path() / "dst";
  PackWriter writer(dir);
  ASSERT_TRUE(writer.write_object(ObjectKind::Blob, bytes(std::string("first"))));
  const auto& e = src.entries[0];
  RawEntrySource source{open_shared(src.pack), e.offset, e.length};
  auto copied = writer.copy_raw_entry(e.id, source, e.length, true, e.crc ^ 1);
  ASSERT_FALSE(copied);
  const PackError* pe = copied.error().get<PackError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->kind, PackError::Kind::Crc32Mismatch);
  EXPECT_EQ(pe->expected, e.crc ^ 1);
  EXPECT_EQ(pe->computed, e.crc);

  const std::string poisoned = fmt::format(
      "PackWriter is poisoned: a previous write or finalization failed (entries written: 1, offset: {})",
      writer.offset());
  auto later = writer.write_object(ObjectKind::Blob, bytes(std::string("x")));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), poisoned);
  auto finished = writer.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), poisoned);
  EXPECT_TRUE(list_dir(dir).empty());
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "PackWriter dropped without finish() \u2014 discarding 1 entries");
  EXPECT_EQ(events[0].fields.at("entries"), "1");
}

TEST(PackWriter, RawCopyFailures) {
  ScratchDir scratch;
  const SourcePack src = source_pack(scratch.path() / "src");
  auto file = open_shared(src.pack);
  const auto size = fs::file_size(src.pack);
  struct Case {
    std::uint64_t position, remaining, length;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, "invalid pack entry at offset 0 in " + (scratch.path() / "dst").string()},
      {size - 4, 10, 10, fmt::format("I/O error: unexpected EOF at offset {} with 6 bytes remaining", size)},
      {12, 3, 10, "I/O error: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    PackWriter writer(scratch.path() / "dst");
    RawEntrySource source{file, c.position, c.remaining};
    auto copied = writer.copy_raw_entry(Oid{}, source, c.length, false, 0);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message(), c.message);
    EXPECT_TRUE(writer.poisoned());
    EXPECT_FALSE(writer.finish());
  }
  EXPECT_TRUE(list_dir(scratch.path() / "dst").empty());
}

TEST(PackWriter, CounterOverflowsPoison) {
  ScratchDir scratch;
  struct Case {
    std::uint32_t count;
    std::uint64_t offset, length;
    std::string detail;
  };
  for (const Case& c : {Case{UINT32_MAX, 100, 1, "Pack entry count overflow: exceeded u32::MAX objects"},
                        Case{5, UINT64_MAX - 3, 4, "Pack offset overflow: entry_offset + entry_len exceeded u64::MAX"}}) {
    PackWriter writer(scratch.path());
    ASSERT_TRUE(writer.ensure_temp_pack());
    writer.set_counters_for_testing(c.count, c.offset);
    auto recorded = writer.record_entry(Oid{}, 0, c.length);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().message(), "PackWriter is poisoned: " + c.detail);
    EXPECT_TRUE(writer.poisoned());
    writer.set_counters_for_testing(0, 12);  // keep the drop warning quiet
  }
  EXPECT_TRUE(list_dir(scratch.path()).empty());
}

// A SHA-1 that reports an attack: on the object id, the pack checksum or the
// index checksum (the first, second or third digest of a one-object pack).
TEST(PackWriter, CollisionReportsFailTheWrite) {
  ScratchDir scratch;
  for (int which = 1; which <= 3; ++which) {
    const fs::path dir = scratch.path() / std::to_string(which);
    PackWriter writer(dir);
    int seen = 0;
    writer.set_digest_filter([&](base::Sha1Result& r) { r.collision = ++seen == which; });
    auto id = writer.write_object(ObjectKind::Blob, bytes(std::string("content")));
    if (which == 1) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), "I/O error: SHA-1 collision attack detected");
      EXPECT_TRUE(writer.poisoned());
      EXPECT_FALSE(writer.finish());
    } else {
      ASSERT_TRUE(id);
      auto finished = writer.finish();
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error().message(),
                which == 2 ? "I/O error: SHA-1 collision attack detected" : "pack write failed");
      if (which == 3) {
        EXPECT_EQ(finished.error().sources().front(), "SHA-1 collision attack detected");
      }
    }
    EXPECT_TRUE(list_dir(dir).empty()) << which;
  }
}

TEST(PackWriter, DroppingAnOpenWriterWarnsAndRemovesTheTemporaryPack) {
  ScratchDir scratch;
  auto capture = std::make_shared<CapturingDispatcher>("snapvault::objects::pack::writer");
  base::log::DefaultGuard guard(capture);
  std::uint64_t offset = 0;
  {
    PackWriter writer(scratch.path());
    writer.with_max_pack_size(100);
    std::string noise;
    for (int i = 0; i < 200; ++i) noise += static_cast<char>(i * 73 + (i >> 3));
    ASSERT_TRUE(writer.write_object(ObjectKind::Blob, bytes(noise)));  // rolls over
    ASSERT_TRUE(writer.write_object(ObjectKind::Blob, bytes(std::string("b"))));
    ASSERT_TRUE(writer.write_object(ObjectKind::Blob, bytes(std::string("c"))));
    offset = writer.offset();
  }
  const auto files = list_dir(scratch.path());
  ASSERT_EQ(files.size(), 2u);  // the finished pack and its index stay
  for (const auto& f : files) EXPECT_TRUE(f.string().starts_with("pack-")) << f;
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::Warn);
  EXPECT_EQ(events[0].message, "PackWriter dropped without finish() \u2014 discarding 2 entries");
  EXPECT_EQ(events[0].fields.at("entries"), "2");
  EXPECT_EQ(events[0].fields.at("offset"), std::to_string(offset));
}

TEST(PackFileName, ParseId) {
  const std::string hex = "0123456789abcdef0123456789abcdef01234567";
  auto ok = pack_file_name::parse_id("/dir/pack-" + hex + ".pack");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->hex(), hex);
  EXPECT_TRUE(pack_file_name::parse_id("pack-" + hex + ".idx"));
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"pack-abc.pack", "wrong length"},
      {"packs-" + hex + ".pack", "Pack filename missing 'pack-' prefix"},
      {"pack-" + std::string(39, '0') + "g.pack", "invalid character"},
      {"/dir/", "Invalid pack filename"},
      {"pack-\xFF.pack", "Invalid pack filename"},
  };
  for (const auto& [name, text] : failures) {
    auto r = pack_file_name::parse_id(name);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().message().find(text), std::string::npos) << name << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace snapvault
