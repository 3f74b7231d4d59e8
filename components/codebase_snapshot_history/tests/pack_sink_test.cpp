#include <gtest/gtest.h>

#include <fstream>

#include "codebase_snapshot_history/pack_sink.hpp"
#include "history_test_support.hpp"

namespace codebase_snapshot_history::testing {
namespace {

// Blobs large enough to be stored as deltas of one another.
void write_similar_files(const GitRepo& repo, int count) {
  std::string text;
  for (int line = 0; line < 400; ++line) text += "line " + std::to_string(line) + " of a shared text\n";
  for (int i = 0; i < count; ++i) repo.write("f" + std::to_string(i) + ".txt", text + "variant " + std::to_string(i) + "\n");
}

fs::path only_source_pack(const GitRepo& repo) {
  for (const auto& entry : fs::directory_iterator(repo.root() / ".git/objects/pack"))
    if (entry.path().extension() == ".pack") return entry.path();
  return {};
}

TEST(HistoryPackSink, RawCopiesKeepTheirCrcAndV1IndexesAreCopied) {
  HistoryFixture f;
  write_similar_files(f.repo, 4);
  f.repo.commit_all("one");
  f.repo.git("-c pack.compression=1 repack -a -d -f -q --window=0");
  const fs::path source = only_source_pack(f.repo);
  const auto source_index = show_index(source);

  const CycleOutput out = f.run_ok();
  ASSERT_TRUE(out.pack);
  expect_valid_pack(*out.pack);
  const auto ours = show_index(out.pack->path);
  ASSERT_EQ(ids_of(ours), ids_of(source_index));
  for (const auto& [id, entry] : ours) EXPECT_EQ(entry.crc, source_index.at(id).crc) << id;

  // The same pack behind a version 1 index: copied without a CRC check.
  HistoryFixture v1;
  write_similar_files(v1.repo, 4);
  v1.repo.commit_all("one");
  v1.repo.git("-c pack.compression=1 repack -a -d -f -q --window=0");
  const fs::path v1_pack = only_source_pack(v1.repo);
  fs::path v1_idx = v1_pack;
  v1_idx.replace_extension("idx");
  const auto crcs = show_index(v1_pack);
  fs::remove(v1_idx);
  sh("git index-pack --index-version=1 -o " + shell_quote(v1_idx.string()) + " " + shell_quote(v1_pack.string()) +
     " > /dev/null");
  const CycleOutput v1_out = v1.run_ok();
  ASSERT_TRUE(v1_out.pack);
  expect_valid_pack(*v1_out.pack);
  for (const auto& [id, entry] : show_index(v1_out.pack->path)) EXPECT_EQ(entry.crc, crcs.at(id).crc) << id;
}

TEST(HistoryPackSink, DeltasAreWrittenWhole) {
  HistoryFixture f;
  write_similar_files(f.repo, 6);
  f.repo.commit_all("one");
  f.repo.git("repack -a -d -f -q --window=10 --depth=50");
  ASSERT_NE(sh("git verify-pack -v " + shell_quote(only_source_pack(f.repo).replace_extension("idx").string())).find(
                "chain length"),
            std::string::npos);
  const CycleOutput out = f.run_ok();
  ASSERT_TRUE(out.pack);
  expect_valid_pack(*out.pack);
  fs::path idx = out.pack->path;
  idx.replace_extension("idx");
  EXPECT_EQ(sh("git verify-pack -v " + shell_quote(idx.string())).find("chain length"), std::string::npos);
}

TEST(HistoryPackSink, CrcMismatchWarnsOnceAndFallsBack) {
  HistoryFixture f;
  f.repo.write("only.txt", "the one blob\n");
  const std::string blob = trim(f.repo.git("hash-object only.txt"));
  f.repo.commit_all("one");
  f.repo.git("-c pack.compression=1 repack -a -d -f -q --window=0");
  fs::path idx = only_source_pack(f.repo);
  idx.replace_extension("idx");
  // Flip the recorded CRC32 of the blob (v2: header 8, fan-out 1024, ids, then CRCs).
  const auto index = show_index(idx);
  std::size_t position = 0;
  for (const auto& [id, entry] : index) {
    if (id == blob) break;
    ++position;
  }
  fs::permissions(idx, fs::perms::owner_write, fs::perm_options::add);
  {
    std::fstream file(idx, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(8 + 1024 + 20 * index.size() + 4 * position));
    file.put('\x5a');
  }
  auto capture = std::make_shared<LogCapture>();
  const CycleOutput out = f.run_logged(capture);
  ASSERT_TRUE(out.pack);
  expect_valid_pack(*out.pack);
  EXPECT_TRUE(ids_of(show_index(out.pack->path)).contains(blob));
  ASSERT_EQ(capture->count("source pack CRC32 mismatch on raw-copy attempt"), 1u);
  const auto* warning = capture->find("source pack CRC32 mismatch on raw-copy attempt");
  EXPECT_EQ(warning->fields.at("oid"), blob);
  EXPECT_NE(warning->fields.at("expected"), warning->fields.at("computed"));
}

TEST(HistoryPackSink, MalformedSourcePacksAreSkipped) {
  HistoryFixture f;
  write_similar_files(f.repo, 2);
  f.repo.commit_all("one");
  f.repo.git("repack -a -d -q");
  const fs::path good = only_source_pack(f.repo);
  fs::path good_idx = good;
  good_idx.replace_extension("idx");
  const fs::path dir = good.parent_path();
  const std::string zeros(40, '0');
  // Truncated index; an index whose pack is missing; an index whose offsets
  // point past a short pack; names that are not indexes at all.
  test_support::write_file(dir / ("pack-" + zeros + "1.idx"), "\xff\x74\x4f\x63\0\0\0\x02");
  fs::copy_file(good_idx, dir / ("pack-" + zeros + "2.idx"));
  fs::copy_file(good_idx, dir / ("pack-" + zeros + "3.idx"));
  test_support::write_file(dir / ("pack-" + zeros + "3.pack"), std::string(40, 'P'));
  test_support::write_file(dir / ".idx", "x");
  test_support::write_file(dir / "notes.txt", "x");

  auto capture = std::make_shared<LogCapture>();
  const CycleOutput out = f.run_logged(capture);
  ASSERT_TRUE(out.pack);
  expect_valid_pack(*out.pack);
  std::map<std::string, std::string> stages;
  for (const auto& e : capture->events)
    if (e.message == "could not load source pack for raw-copy; its objects will fall back to the slower path")
      stages[fs::path(e.fields.at("idx_path")).filename().string()] = e.fields.at("stage");
  EXPECT_EQ(stages, (std::map<std::string, std::string>{{"pack-" + zeros + "1.idx", "open .idx"},
                                                        {"pack-" + zeros + "2.idx", "open .pack"},
                                                        {"pack-" + zeros + "3.idx", "open .pack"}}));
}

TEST(HistoryPackSink, NoPackDirectoryWarnsOnce) {
  HistoryFixture f;
  f.repo.write("a", "a\n");
  f.repo.commit_all("one");
  // Loose objects only, and no pack directory at all.
  fs::remove_all(f.repo.root() / ".git/objects/pack");
  auto capture = std::make_shared<LogCapture>();
  const CycleOutput out = f.run_logged(capture);
  EXPECT_EQ(capture->count("could not read pack directory; raw-copy path disabled for this cycle"), 1u);
  ASSERT_TRUE(out.pack);
  expect_valid_pack(*out.pack);
}

TEST(HistoryPackSink, PoisonedWriterFailsWithItsCountersAndWritesOnce) {
  GitRepo repo;
  repo.write("a", "a\n");
  repo.commit_all();
  repo.git("repack -a -d -q");
  const std::string blob = trim(repo.git("rev-parse HEAD:a"));
  test_support::ScratchDir dir("history-sink");
  HistoryPackSink sink(dir.path(), open_source_packs(repo.root() / ".git/objects"), 1 << 20);
  const auto id = *snapvault::Oid::from_hex(blob);
  const std::vector<std::uint8_t> bytes{'a', '\n'};
  ASSERT_EQ(sink.add_object_with_data(ObjectKind::Blob, id, bytes).value(), AddOutcome::Written);
  ASSERT_EQ(sink.add_object_with_data(ObjectKind::Blob, id, bytes).value(), AddOutcome::AlreadyPresent);
  const std::uint64_t offset = sink.bytes_written();

  sink.writer().poison();
  auto copied = sink.copy_raw_by_id(id);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(),
            "history pack writer failed: PackWriter is poisoned: a previous write or finalization failed (entries "
            "written: 1, offset: " +
                std::to_string(offset) + ")");
}

}  // namespace
}  // namespace codebase_snapshot_history::testing
