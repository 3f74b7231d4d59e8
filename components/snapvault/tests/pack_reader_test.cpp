#include "snapvault/objects/pack_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "pack_fixture.hpp"
#include "snapvault/objects/pack_file_name.hpp"

namespace snapvault {
namespace {

using namespace snapvault::test;

std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Packs every object of `repo` into `pack_dir` with the given git options.
void git_pack(const fs::path& repo, const fs::path& pack_dir, const std::string& options, int index_version) {
  fs::create_directories(pack_dir);
  const std::string q = quote(repo.string());
  const std::string base = quote((pack_dir / "pack").string());
  const auto r = sh("git -C " + q + " cat-file --batch-all-objects --batch-check='%(objectname)' | git -C " + q +
                    " pack-objects -q " + options + " " + base);
  ASSERT_EQ(r.status, 0);
  if (index_version == 1) {
    const std::string name = trim(r.out);
    const fs::path pack = pack_dir / ("pack-" + name + ".pack");
    fs::remove(pack_dir / ("pack-" + name + ".idx"));
    ASSERT_EQ(sh("git index-pack --index-version=1 " + quote(pack.string())).status, 0);
  }
}

int count_deltas(const fs::path& pack_dir) {
  for (const auto& e : fs::directory_iterator(pack_dir)) {
    if (e.path().extension() != ".idx") continue;
    const std::string out = sh("git verify-pack -v " + quote(e.path().string())).out;
    int n = 0;
    for (std::size_t at = 0; (at = out.find("\nchain length = ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  return 0;
}

TEST(PackReader, ReadsEveryObjectAsGitShowsIt) {
  ScratchDir scratch;
  const fs::path repo = scratch.path() / "repo";
  make_history_repo(repo);
  const auto expected = cat_all_objects(repo);
  ASSERT_GT(expected.size(), 30u);
  struct Case {
    const char* name;
    std::string options;
    int index_version;
  };
  for (const Case& c : {Case{"offset deltas", "--window=10 --depth=50", 2},
                        Case{"reference deltas", "--window=10 --depth=50 --no-delta-base-offset", 2},
                        Case{"version 1 index", "--window=10 --depth=50", 1}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = scratch.path() / c.name;
    git_pack(repo, dir, c.options, c.index_version);
    EXPECT_GT(count_deltas(dir), 0);
    PackReader reader(dir);
    reader.open();
    ASSERT_EQ(reader.slot_count(), 1u);
    EXPECT_EQ(reader.slot(0).index().version(), static_cast<std::uint32_t>(c.index_version));
    MappedPackCache cache;
    std::vector<std::uint8_t> out;
    for (const auto& o : expected) {
      auto kind = reader.lookup(o.id, out, cache);
      ASSERT_TRUE(kind) << o.id.hex() << ": " << kind.error().message();
      ASSERT_TRUE(kind->has_value()) << o.id.hex();
      EXPECT_EQ(object_kind_name(**kind), o.kind) << o.id.hex();
      EXPECT_EQ(text(out), o.content) << o.id.hex();
    }
    EXPECT_FALSE(*reader.lookup(Oid{}, out, cache));
  }
}

TEST(PackReader, CrossPackReferenceDeltas) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "pack";
  const std::string base = "base content\n", grown = base + "and a second line\n";
  const Oid base_id = object_id(ObjectKind::Blob, base);
  PackBuilder first;
  first.whole(ObjectKind::Blob, base);
  first.write(dir, std::string(40, 'a'));
  PackBuilder second;
  second.ref_delta(ObjectKind::Blob, base_id, append_delta(base, grown), grown);
  const Oid missing_base = object_id(ObjectKind::Blob, "nowhere");
  const std::string orphan = "nowhere" + std::string(" else");
  second.ref_delta(ObjectKind::Blob, missing_base, append_delta("nowhere", orphan), orphan);
  second.write(dir, std::string(40, 'b'));

  PackReader reader(dir);
  reader.open();
  MappedPackCache cache;
  std::vector<std::uint8_t> out;
  const Oid grown_id = object_id(ObjectKind::Blob, grown);
  auto kind = reader.lookup(grown_id, out, cache);
  ASSERT_TRUE(kind) << kind.error().message();
  EXPECT_EQ(**kind, ObjectKind::Blob);
  EXPECT_EQ(text(out), grown);
  write_file(scratch.path() / "grown", grown);
  EXPECT_EQ(trim(sh("git hash-object " + quote((scratch.path() / "grown").string())).out), grown_id.hex());

  auto missing = reader.lookup(object_id(ObjectKind::Blob, orphan), out, cache);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PackReadError::Kind::DeltaBaseNotFound);
  EXPECT_EQ(missing.error().message(), "REF_DELTA base " + missing_base.hex() + " not found (resolving " +
                                           object_id(ObjectKind::Blob, orphan).hex() + ")");
}

// Object i is "x" repeated i+1 times; object 0 whole in pack 0, object i a
// reference delta on object i-1 alone in pack i.
std::vector<Oid> write_chain(const fs::path& dir, int deltas) {
  std::vector<Oid> ids;
  std::string previous = "x";
  PackBuilder first;
  first.whole(ObjectKind::Blob, previous);
  first.write(dir, fmt::format("{:040}", 0));
  ids.push_back(object_id(ObjectKind::Blob, previous));
  for (int i = 1; i <= deltas; ++i) {
    const std::string next = previous + "x";
    PackBuilder b;
    b.ref_delta(ObjectKind::Blob, ids.back(), append_delta(previous, next), next);
    b.write(dir, fmt::format("{:040}", i));
    ids.push_back(object_id(ObjectKind::Blob, next));
    previous = next;
  }
  return ids;
}

std::size_t open_pack_descriptors(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.parent_path() == dir && target.extension() == ".pack") ++n;
  }
  return n;
}

TEST(PackReader, ChainDepthAndOpenFileLimit) {
  ScratchDir scratch;
  const fs::path dir = fs::canonical(scratch.path()) / "pack";
  const auto ids = write_chain(dir, 65);
  MappedPackCache cache;
  std::vector<std::uint8_t> out;
  {
  PackReader reader(dir);
  reader.open();
  ASSERT_EQ(reader.slot_count(), 66u);
  auto deepest = reader.lookup(ids[65], out, cache);
  ASSERT_FALSE(deepest);
  EXPECT_EQ(deepest.error().kind, PackReadError::Kind::DeltaChainTooDeep);
  EXPECT_EQ(deepest.error().depth, 65u);
  EXPECT_EQ(deepest.error().oid, ids[0]);

  auto ok = reader.lookup(ids[64], out, cache);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(text(out), std::string(65, 'x'));
  }

  // Every pack hit at the top level in turn: never more than 64 open.
  PackReader fresh(dir);
  fresh.open();
  for (const Oid& id : ids) {
    std::vector<std::uint8_t> whole;
    (void)fresh.read_entry(id, whole, cache, 64);  // depth 64: a delta's base fails, the file opens anyway
    EXPECT_LE(fresh.open_data_files(), PackReader::kMaxOpenDataFiles);
    EXPECT_LE(open_pack_descriptors(dir), PackReader::kMaxOpenDataFiles);
  }
  EXPECT_EQ(fresh.open_data_files(), PackReader::kMaxOpenDataFiles);
}

TEST(PackReader, DeltaNamingItselfEndsAtTheDepthLimit) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "pack";
  PackBuilder b;
  const Oid self = object_id(ObjectKind::Blob, "loop");
  b.raw(self, PackBuilder::type_byte(7, 6) + std::string(reinterpret_cast<const char*>(self.bytes.data()), 20) +
                  deflate_text(std::string("\4\4loop", 6)));
  b.write(dir, std::string(40, 'c'));
  PackReader reader(dir);
  reader.open();
  MappedPackCache cache;
  std::vector<std::uint8_t> out;
  auto r = reader.lookup(self, out, cache);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PackReadError::Kind::DeltaChainTooDeep);
  EXPECT_EQ(r.error().depth, 65u);
}

TEST(PackReader, SwapToFrontAtTopLevelOnly) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "pack";
  std::vector<Oid> ids;
  for (int i = 0; i < 3; ++i) {
    PackBuilder b;
    b.whole(ObjectKind::Blob, "object " + std::to_string(i));
    b.write(dir, fmt::format("{:040}", i));
    ids.push_back(object_id(ObjectKind::Blob, "object " + std::to_string(i)));
  }
  PackReader reader(dir);
  reader.open();
  auto slot_of = [&](const Oid& id) {
    for (std::size_t i = 0; i < reader.slot_count(); ++i)
      if (reader.slot(i).index().find(id)) return i;
    return std::size_t{99};
  };
  const std::vector<std::string> before = reader.slot_names();
  // Find the id held by the third slot and by the first.
  Oid third, first;
  for (const Oid& id : ids) {
    if (slot_of(id) == 2) third = id;
    if (slot_of(id) == 0) first = id;
  }
  MappedPackCache cache;
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(reader.read_entry(third, out, cache, 1));
  EXPECT_EQ(reader.slot_names(), before);
  ASSERT_TRUE(reader.lookup(third, out, cache));
  EXPECT_EQ(slot_of(third), 0u);
  EXPECT_EQ(slot_of(first), 2u);
  EXPECT_EQ(reader.slot_names()[0], before[2]);
  EXPECT_EQ(reader.slot_names()[2], before[0]);
  EXPECT_EQ(reader.slot_names()[1], before[1]);
}

TEST(PackReader, RescanKeepsSurvivorsAndDropsDeletedPacks) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "pack";
  PackBuilder a, b;
  a.whole(ObjectKind::Blob, "kept");
  const fs::path kept = a.write(dir, std::string(40, 'a'));
  b.whole(ObjectKind::Blob, "deleted");
  const fs::path gone = b.write(dir, std::string(40, 'b'));
  PackReader reader(dir);
  reader.open();
  MappedPackCache cache;
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(**reader.lookup(object_id(ObjectKind::Blob, "kept"), out, cache) == ObjectKind::Blob);
  ASSERT_TRUE(reader.lookup(object_id(ObjectKind::Blob, "deleted"), out, cache));
  std::size_t kept_slot = reader.slot_names()[0] == "pack-" + std::string(40, 'a') ? 0 : 1;
  auto handle = reader.slot(kept_slot).open_data();
  ASSERT_TRUE(handle);
  const int fd = (*handle)->fd();

  fs::remove(gone);
  fs::remove(fs::path(gone).replace_extension("idx"));
  reader.open();
  ASSERT_EQ(reader.slot_count(), 1u);
  EXPECT_EQ((*reader.slot(0).open_data())->fd(), fd);
  EXPECT_FALSE(*reader.lookup(object_id(ObjectKind::Blob, "deleted"), out, cache));
}

TEST(PackReader, LookupRescansWhenAPackVanished) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "pack";
  PackBuilder a;
  a.whole(ObjectKind::Blob, "moved");
  const fs::path first = a.write(dir, std::string(40, 'a'));
  PackReader reader(dir);
  reader.open();
  // The pack is replaced by a repack under another name before its file is opened.
  fs::rename(first, dir / ("pack-" + std::string(40, 'e') + ".pack"));
  fs::rename(fs::path(first).replace_extension("idx"), dir / ("pack-" + std::string(40, 'e') + ".idx"));
  MappedPackCache cache;
  std::vector<std::uint8_t> out;
  auto kind = reader.lookup(object_id(ObjectKind::Blob, "moved"), out, cache);
  ASSERT_TRUE(kind) << kind.error().message();
  ASSERT_TRUE(kind->has_value());
  EXPECT_EQ(text(out), "moved");
}

TEST(PackReader, DirectoryScan) {
  ScratchDir scratch;
  auto capture = std::make_shared<CapturingDispatcher>("snapvault::objects::pack::reader");
  base::log::DefaultGuard guard(capture);
  MappedPackCache cache;
  std::vector<std::uint8_t> out;

  PackReader missing(scratch.path() / "absent");
  missing.open();
  EXPECT_EQ(missing.slot_count(), 0u);
  EXPECT_FALSE(*missing.lookup(Oid{}, out, cache));

  const fs::path dir = scratch.path() / "pack";
  PackBuilder a;
  a.whole(ObjectKind::Blob, "fine");
  a.write(dir, std::string(40, 'a'));
  write_file(dir / ("pack-" + std::string(40, 'b') + ".idx"), read_file(dir / ("pack-" + std::string(40, 'a') + ".idx")));
  write_file(dir / ("pack-" + std::string(40, 'c') + ".idx"), "not an index");
  write_file(dir / ("pack-" + std::string(40, 'c') + ".pack"), "");
  write_file(dir / ".idx", "");
  // A FIFO index with its pack, and a FIFO pack: skipped, never waited on.
  ASSERT_EQ(::mkfifo((dir / ("pack-" + std::string(40, 'd') + ".idx")).c_str(), 0600), 0);
  write_file(dir / ("pack-" + std::string(40, 'd') + ".pack"), "");
  PackBuilder e;
  e.whole(ObjectKind::Blob, "behind a fifo");
  e.write(dir, std::string(40, 'e'));
  fs::remove(dir / ("pack-" + std::string(40, 'e') + ".pack"));
  ASSERT_EQ(::mkfifo((dir / ("pack-" + std::string(40, 'e') + ".pack")).c_str(), 0600), 0);
  PackReader reader(dir);
  reader.open();
  EXPECT_LE(reader.slot_count(), 2u);
  EXPECT_TRUE(*reader.lookup(object_id(ObjectKind::Blob, "fine"), out, cache));
  const auto behind_fifo = reader.lookup(object_id(ObjectKind::Blob, "behind a fifo"), out, cache);
  EXPECT_FALSE(behind_fifo && *behind_fifo);
  std::set<std::string> messages;
  for (const auto& e : capture->events()) messages.insert(e.message);
  EXPECT_TRUE(messages.contains("Skipping index without matching pack: " +
                                (dir / ("pack-" + std::string(40, 'b') + ".idx")).string()));
  bool load_warning = false;
  for (const auto& m : messages) load_warning |= m.starts_with("Failed to load pack " + (dir / ("pack-" + std::string(40, 'c') + ".pack")).string() + ": failed to open pack index: invalid pack index");
  EXPECT_TRUE(load_warning);
}

TEST(PackReader, DamagedEntries) {
  ScratchDir scratch;
  const std::string content(5000, 'q');
  struct Case {
    const char* name;
    std::string entry;  // raw bytes of the single entry
    std::string message;
  };
  const std::string deflated = deflate_text(content);
  const std::string header = PackBuilder::type_byte(3, content.size());
  const std::vector<Case> cases = {
      {"cut data", header + deflated.substr(0, deflated.size() / 2), "unexpected EOF during pack entry inflation"},
      {"short object", PackBuilder::type_byte(3, content.size() + 1) + deflated,
       fmt::format("inflate produced {} bytes, expected {}", content.size(), content.size() + 1)},
      {"long object", PackBuilder::type_byte(3, content.size() - 1) + deflated, "inflate stalled (zero progress)"},
      {"not zlib", header + std::string(64, '\x55'), "inflate error: incorrect header check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = scratch.path() / c.name;
    PackBuilder b;
    const Oid id = object_id(ObjectKind::Blob, content);
    b.raw(id, c.entry);
    fs::path pack = b.write(dir, std::string(40, 'd'));
    if (std::string(c.name) == "cut data") fs::resize_file(pack, 12 + c.entry.size());  // no trailer either
    PackReader reader(dir);
    reader.open();
    MappedPackCache cache;
    std::vector<std::uint8_t> out;
    auto r = reader.lookup(id, out, cache);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // The reader stays usable.
    auto again = reader.lookup(id, out, cache);
    EXPECT_FALSE(again);
  }
}

TEST(DeltaBase, KnownObjectAnswersForItsOwnId) {
  ScratchDir scratch;
  PackBuilder b;
  b.whole(ObjectKind::Blob, "in pack");
  const fs::path pack = b.write(scratch.path(), std::string(40, 'a'));
  auto index = pack::PackIndex::open(fs::path(pack).replace_extension("idx"));
  ASSERT_TRUE(index);
  const std::string data = read_file(pack);
  const Oid id = object_id(ObjectKind::Blob, "in pack");
  const std::string memory = "from memory";
  std::vector<std::uint8_t> out;
  const auto span = bytes(data);
  DeltaBase in_pack = delta_base_in_pack(*index, span, id, out);
  EXPECT_EQ(in_pack.where, DeltaBase::Where::InPack);
  EXPECT_EQ(in_pack.header.offset, 12u);
  DeltaBase known = delta_base_in_pack_or_object(KnownObject{id, ObjectKind::Tree, bytes(memory)}, *index, span, id, out);
  EXPECT_EQ(known.where, DeltaBase::Where::Object);
  EXPECT_EQ(known.kind, ObjectKind::Tree);
  EXPECT_EQ(text(out), memory);
  EXPECT_EQ(delta_base_in_pack(*index, span, Oid{}, out).where, DeltaBase::Where::Unavailable);
  EXPECT_EQ(delta_base_in_pack(*index, span.first(12), id, out).where, DeltaBase::Where::Unavailable);
}

TEST(ExternalSources, RegisterAndRequestRescan) {
  ScratchDir scratch;
  const fs::path objects = scratch.path() / "objects";
  PackBuilder b;
  b.whole(ObjectKind::Blob, "external");
  b.write(objects / "pack", std::string(40, 'a'));
  std::vector<ExternalSource> sources;
  pack::reader::load_pack_dir(sources, scratch.path() / "other", 5);
  pack::reader::load_pack_dir(sources, objects, 30);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[1].reader.slot_count(), 1u);
  EXPECT_EQ(sources[1].refresh_interval, std::chrono::seconds(30));
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  for (auto& s : sources) s.next_refresh = later;
  snapshot::match_path_records(sources, objects.string() + "/");
  EXPECT_LT(sources[1].next_refresh, later);
  EXPECT_EQ(sources[0].next_refresh, later);
  sources[1].next_refresh = later;
  snapshot::match_path_records(sources, scratch.path() / "unknown");
  EXPECT_EQ(sources[1].next_refresh, later);
}

}  // namespace
}  // namespace snapvault

namespace snapvault {
namespace {

using namespace snapvault::test;

TEST(PackReader, OffsetDeltaChainsInOnePackCountTowardTheLimit) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "pack";
  PackBuilder b;
  std::string previous = "y";
  std::uint64_t at = b.whole(ObjectKind::Blob, previous);
  std::vector<Oid> ids{object_id(ObjectKind::Blob, previous)};
  for (int i = 1; i <= 65; ++i) {
    const std::string next = previous + "y";
    at = b.ofs_delta(ObjectKind::Blob, at, append_delta(previous, next), next);
    ids.push_back(object_id(ObjectKind::Blob, next));
    previous = next;
  }
  // An offset delta whose base would lie before the start of the pack.
  const Oid forward = object_id(ObjectKind::Blob, "forward");
  b.raw(forward, PackBuilder::type_byte(6, 3) + std::string("\xff\xff\x7f", 3) + deflate_text("\1\1f"));
  b.write(dir, std::string(40, 'a'));
  PackReader reader(dir);
  reader.open();
  MappedPackCache cache;
  std::vector<std::uint8_t> out;
  auto deepest = reader.lookup(ids[65], out, cache);
  ASSERT_FALSE(deepest);
  EXPECT_EQ(deepest.error().kind, PackReadError::Kind::DeltaChainTooDeep);
  EXPECT_EQ(deepest.error().depth, 65u);
  MappedPackCache fresh;
  auto ok = reader.lookup(ids[64], out, fresh);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(text(out), std::string(65, 'y'));
  auto bad = reader.lookup(forward, out, fresh);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, PackReadError::Kind::DeltaDecode);
  EXPECT_TRUE(bad.error().message().ends_with(" bytes back")) << bad.error().message();
}

}  // namespace
}  // namespace snapvault
