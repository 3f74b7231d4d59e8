#include "snapvault/maintenance/repack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "pack_fixture.hpp"
#include "snapvault/objects/pack_writer.hpp"

namespace snapvault {
namespace {

using namespace snapvault::test;
using maintenance::RepackConfig;
namespace repack = maintenance::repack;

// Writes one pack of whole blobs with our writer and ages it by a day.
fs::path write_pack(const fs::path& dir, const std::vector<std::string>& blobs, bool age = true) {
  PackWriter writer(dir);
  for (const auto& b : blobs) EXPECT_TRUE(writer.write_object(ObjectKind::Blob, bytes(b)));
  auto packs = writer.finish();
  EXPECT_TRUE(packs && packs->size() == 1);
  const fs::path pack = packs->front();
  if (age) sh("touch -d '1 day ago' " + quote(fs::path(pack).replace_extension("idx").string()));
  return pack;
}

std::vector<std::string> blobs(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::set<std::string> show_index(const fs::path& idx) {
  std::set<std::string> ids;
  const std::string out = sh("git show-index < " + quote(idx.string())).out;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t eol = out.find('\n', at);
    const std::string line = out.substr(at, eol - at);
    ids.insert(line.substr(line.find(' ') + 1, 40));
    at = eol + 1;
  }
  return ids;
}

RepackConfig config_for(const fs::path& dir) {
  RepackConfig c;
  c.pack_dir = dir;
  c.min_age = std::chrono::hours(1);
  c.pack_count_threshold = 1;
  c.max_packs_per_run = 100;
  c.max_pack_bytes = UINT64_MAX;
  c.max_run_bytes = UINT64_MAX;
  c.factor = 2;
  return c;
}

TEST(GeometricRepack, MergesPacksIntoOneGitAccepts) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "pack";
  const fs::path p1 = write_pack(dir, blobs("a", 3));
  const fs::path p2 = write_pack(dir, {"a0", "a1", "shared-later", "b0", "b1"});  // two duplicates
  std::set<std::string> expected = show_index(fs::path(p1).replace_extension("idx"));
  for (const auto& id : show_index(fs::path(p2).replace_extension("idx"))) expected.insert(id);

  auto capture = std::make_shared<CapturingDispatcher>("snapvault::maintenance::repack");
  base::log::DefaultGuard guard(capture);
  auto outcome = repack::geometric_repack(config_for(dir));
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->packs_merged, 2u);
  EXPECT_EQ((*outcome)->objects_written, expected.size());
  const std::vector<fs::path> obsolete = {p1, fs::path(p1).replace_extension("idx"), p2,
                                          fs::path(p2).replace_extension("idx")};
  EXPECT_EQ((*outcome)->obsolete_files, obsolete);
  for (const auto& f : obsolete) EXPECT_TRUE(fs::exists(f));  // nothing deleted

  std::vector<fs::path> fresh;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".idx" && std::ranges::find(obsolete, e.path()) == obsolete.end()) fresh.push_back(e.path());
  }
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(show_index(fresh[0]), expected);
  EXPECT_EQ(sh("git verify-pack " + quote(fresh[0].string())).status, 0);

  std::vector<std::string> messages;
  for (const auto& e : capture->events()) messages.push_back(e.message);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with("Geometric repack: merging 2 packs (~8 objects, "));
  EXPECT_EQ(messages[1], "Geometric repack: wrote 6 objects to 1 output pack(s)");
}

TEST(GeometricRepack, ChoosingThePacks) {
  ScratchDir scratch;
  struct Case {
    const char* name;
    int young;      // packs written just now
    int oversized;  // packs above max_pack_bytes
    int normal;
    std::uint64_t max_packs = 100;
    bool cap_run_bytes_at_two = false;
    std::uint64_t threshold = 1;
    std::uint64_t merged;  // 0: no repack
  };
  const std::vector<Case> cases = {
      {"young packs left out", 2, 0, 2, 100, false, 1, 2},
      {"only young packs", 2, 0, 0, 100, false, 1, 0},
      {"oversized packs left out", 0, 2, 2, 100, false, 1, 2},
      {"packs per run", 0, 0, 3, 2, false, 1, 2},
      {"one pack per run merges nothing", 0, 0, 3, 1, false, 1, 0},
      {"run bytes", 0, 0, 3, 100, true, 1, 2},
      {"threshold not exceeded", 0, 0, 3, 100, false, 3, 0},
  };
  int counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = scratch.path() / std::to_string(counter++);
    std::uint64_t normal_size = 0;
    for (int i = 0; i < c.normal; ++i) normal_size = fs::file_size(write_pack(dir, {"n" + std::to_string(i)}));
    for (int i = 0; i < c.young; ++i) write_pack(dir, {"y" + std::to_string(i)}, false);
    for (int i = 0; i < c.oversized; ++i) {
      std::string noise(5000, '\0');
      for (std::size_t k = 0; k < noise.size(); ++k) noise[k] = static_cast<char>(((k + 7 * i) * 2654435761u) >> 11);
      write_pack(dir, {noise});
    }
    RepackConfig config = config_for(dir);
    config.max_packs_per_run = c.max_packs;
    config.pack_count_threshold = c.threshold;
    config.max_pack_bytes = 1000;
    if (c.cap_run_bytes_at_two) config.max_run_bytes = 2 * normal_size + 1;
    auto capture = std::make_shared<CapturingDispatcher>("snapvault::maintenance::repack");
    base::log::DefaultGuard guard(capture);
    auto outcome = repack::geometric_repack(config);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->has_value() ? (*outcome)->packs_merged : 0, c.merged);
    if (c.oversized > 0) {
      EXPECT_EQ(capture->events().at(0).message, "Filtered 2 oversized packs (> 1000 bytes) from repack candidates");
    }
  }
  auto none = repack::geometric_repack(config_for(scratch.path() / "missing"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(GeometricRepack, DeltaPackIsRefused) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "pack";
  write_pack(dir, {"whole", "whole 2"});
  PackBuilder b;
  const std::string base = "base text", grown = base + " grown";
  b.whole(ObjectKind::Blob, base);
  const std::uint64_t delta_offset =
      b.ref_delta(ObjectKind::Blob, object_id(ObjectKind::Blob, base), append_delta(base, grown), grown);
  const fs::path delta_pack = b.write(dir, std::string(40, 'f'));
  sh("touch -d '1 day ago' " + quote(fs::path(delta_pack).replace_extension("idx").string()));
  auto outcome = repack::geometric_repack(config_for(dir));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            fmt::format("unexpected delta entry at offset {} in {}", delta_offset, delta_pack.string()));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 4u);  // nothing deleted, no new pack left
}

TEST(GeometricRepack, BreakPointRule) {
  struct Case {
    std::vector<std::uint32_t> counts;
    std::optional<std::size_t> prefix;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{5}, 1},
      {{10, 10}, std::nullopt},           // the largest is below 2 x 10: all merge
      {{1, 1, 1, 100}, 3},                // 100 >= 2 x 3; 1 < 2 x 2
      {{1, 2, 8, 32}, 1},                 // already geometric: nothing
      {{1, 3, 3, 20}, 3},                 // 20 >= 14; 3 < 8
      {{4, 4000000000u, 4000000000u}, std::nullopt},  // sums saturate, no overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repack::geometric_break_point(c.counts, 2), c.prefix) << ::testing::PrintToString(c.counts);
  }
  EXPECT_EQ(repack::geometric_break_point(std::vector<std::uint32_t>{1, 1, 5}, 3), std::nullopt);
  EXPECT_EQ(repack::geometric_break_point(std::vector<std::uint32_t>{1, 1, 7}, 3), 2u);
  // Packs without objects never fall below a multiple of nothing.
  EXPECT_EQ(repack::geometric_break_point(std::vector<std::uint32_t>{0, 0}, 2), 1u);
}

TEST(Maintenance, DisplayNames) {
  using maintenance::MaintenanceLane;
  using maintenance::RepackTarget;
  EXPECT_EQ(maintenance::display(MaintenanceLane::Scan), "scan");
  EXPECT_EQ(maintenance::display(MaintenanceLane::ShadowRepack), "shadow_repack");
  EXPECT_EQ(maintenance::display(MaintenanceLane::BlobRepack), "blob_repack");
  EXPECT_EQ(maintenance::display(RepackTarget::Shadow), "shadow");
  EXPECT_EQ(maintenance::display(RepackTarget::Blob), "blob");
}

}  // namespace
}  // namespace snapvault
