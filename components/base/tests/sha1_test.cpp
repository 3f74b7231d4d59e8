#include "base/sha1.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "sha1_compress.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kExamples = "/usr/share/doc/sha1cdsum/examples";

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

std::string hex(const base::Sha1Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("sha1-test-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(dir); }
  ~Scratch() { fs::remove_all(dir); }
};

base::Sha1Result hash_in_pieces(const std::string& data, std::size_t piece) {
  base::Sha1 h;
  for (std::size_t at = 0; at < data.size(); at += piece) h.update(std::string_view(data).substr(at, piece));
  return h.finish();
}

// The colliding PDFs and prefixes of them: flagged exactly where the reference
// tool flags them; unflagged inputs get sha1sum's digest.
TEST(Sha1, CollisionsAreReportedWhereTheReferenceToolReportsThem) {
  if (!fs::exists(kExamples / "shattered-1.pdf")) GTEST_SKIP() << "sha1cdsum examples not installed";
  Scratch scratch;
  std::vector<fs::path> inputs;
  for (const char* name : {"shattered-1.pdf", "shattered-2.pdf"}) {
    const std::string data = read_all(kExamples / name);
    for (std::size_t len : {data.size(), std::size_t{320}, std::size_t{319}, std::size_t{256}, std::size_t{321}}) {
      fs::path p = scratch.dir / (std::string(name) + "." + std::to_string(len));
      std::ofstream(p, std::ios::binary) << data.substr(0, len);
      inputs.push_back(p);
    }
  }
  int collisions = 0;
  for (const fs::path& p : inputs) {
    const std::string data = read_all(p);
    const std::string reference = run("sha1cdsum '" + p.string() + "'");
    const bool reference_coll = reference.find("*coll*") != std::string::npos;
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
      const base::Sha1Result r = hash_in_pieces(data, piece);
      EXPECT_EQ(r.collision, reference_coll) << p;
      if (!r.collision) {
        EXPECT_EQ(hex(r.digest), run("sha1sum '" + p.string() + "'").substr(0, 40)) << p;
      }
    }
    collisions += reference_coll;
  }
  EXPECT_EQ(collisions, 6);  // both files, their 320- and 321-byte prefixes
}

TEST(Sha1, DigestsEqualSha1sum) {
  Scratch scratch;
  std::mt19937_64 rng(7);
  for (std::size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 200003}) {
    std::string data(len, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const fs::path p = scratch.dir / ("in" + std::to_string(len));
    std::ofstream(p, std::ios::binary) << data;
    const std::string expected = run("sha1sum '" + p.string() + "'").substr(0, 40);
    for (std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{64}, std::size_t{65536}}) {
      if (piece == 1 && len > 2000) continue;
      const base::Sha1Result r = hash_in_pieces(data, piece);
      EXPECT_FALSE(r.collision);
      EXPECT_EQ(hex(r.digest), expected) << "length " << len << " piece " << piece;
    }
  }
  EXPECT_EQ(hex(base::Sha1::of(std::string_view("blob 0\0", 7)).digest), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
}

// Recomputing from either saved state with the block's own message gives back
// the chaining value before and after the block; every compression agrees.
TEST(Sha1, RecompressionFromSavedStatesReproducesTheForwardCompression) {
  using namespace base::sha1_detail;
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::uint8_t block[64];
    for (auto& b : block) b = static_cast<std::uint8_t>(rng());
    Ihv ihv_in;
    for (auto& v : ihv_in) v = rng();
    Expanded w;
    expand(block, w);
    Ihv ihv = ihv_in;
    SavedStates saved;
    compress_block(ihv, w, saved);
    Ihv plain = ihv_in;
    compress_plain(plain, w);
    EXPECT_EQ(plain, ihv);
    // With the SHA instructions: the same expansion, chaining value and
    // saved states from one pass.
    if (has_sha_instructions()) {
      Expanded fused_w;
      Ihv fused = ihv_in;
      QuadCheckpoints kept;
      expand_and_compress(block, fused_w, fused, kept);
      SavedStates fused_saved;
      saved_states(kept, fused_w, fused_saved);
      EXPECT_EQ(fused_w, w);
      EXPECT_EQ(fused, ihv);
      EXPECT_EQ(fused_saved.at58, saved.at58);
      EXPECT_EQ(fused_saved.at65, saved.at65);
    }
    for (int step : kSavedSteps) {
      const Recompressed r = recompress(step, saved.at(step), w, Expanded{});
      EXPECT_EQ(r.ihv_in, ihv_in);
      EXPECT_EQ(r.ihv_out, ihv);
    }
  }
}

TEST(Sha1, DisturbanceVectorsAreTheThirtyTwoOfPracticalAttacks) {
  using namespace base::sha1_detail;
  const auto& dvs = disturbance_vectors();
  int at65 = 0;
  for (const auto& dv : dvs) at65 += dv.test_step == 65;
  // Vectors whose late disturbances run into step 58 recompute from step 65.
  EXPECT_EQ(at65, 9);
  EXPECT_EQ(dvs[27].type, 2);
  EXPECT_EQ(dvs[27].k, 52);
  EXPECT_EQ(dvs[27].test_step, 65);
  // Every vector has conditions to filter blocks with, few enough that a
  // random block passes one in a few (0.2 expected recomputations a block).
  const ConditionSet& set = vector_conditions();
  double expected = 0;
  for (const auto& conditions : set.vectors) {
    const int n = conditions.bits();
    EXPECT_GE(n, 3);
    expected += 1.0 / static_cast<double>(1u << n);
  }
  EXPECT_LT(expected, 0.5);
}

// The packed filter selects exactly the vectors whose conditions, word by
// word, the expanded message covers: on random messages (where the vectors
// with few conditions pass) and on messages built to meet every condition of
// one vector (so that each vector's whole map is exercised).
TEST(Sha1, CandidatesAreTheVectorsWhoseConditionsHold) {
  using namespace base::sha1_detail;
  const ConditionSet& set = vector_conditions();
  auto x = [](const Expanded& w, int i) { return std::rotr(w[i], 5) ^ w[i - 1]; };
  auto by_words = [&](const Expanded& w) {
    std::uint32_t out = 0;
    for (std::size_t v = 0; v < 32; ++v) {
      bool holds = true;
      for (int i = 0; i < set.vectors[v].count; ++i) {
        const auto& wm = set.vectors[v].words[static_cast<std::size_t>(i)];
        holds = holds && (wm.mask & ~x(w, wm.word)) == 0;
      }
      out |= static_cast<std::uint32_t>(holds) << v;
    }
    return out;
  };
  std::mt19937 rng(5);
  std::uint32_t seen = 0;
  for (int round = 0; round < 4000; ++round) {
    Expanded w;
    for (auto& v : w) v = rng();
    const int target = round % 33;  // 32: left random
    if (target < 32) {
      // Word by word upwards: setting x[i] through W[i] leaves the words
      // below alone. Now and then one condition is left unmet.
      const auto& vc = set.vectors[static_cast<std::size_t>(target)];
      const int spoil = static_cast<int>(rng() % static_cast<std::uint32_t>(2 * vc.count));
      for (int word = ConditionSet::kFirstWord; word <= ConditionSet::kLastWord; ++word) {
        for (int i = 0; i < vc.count; ++i) {
          const auto& wm = vc.words[static_cast<std::size_t>(i)];
          if (wm.word != word) continue;
          const std::uint32_t want = i == spoil ? x(w, word) & ~wm.mask : x(w, word) | wm.mask;
          w[static_cast<std::size_t>(word)] ^= std::rotl(x(w, word) ^ want, 5);
        }
      }
      EXPECT_EQ((by_words(w) >> target) & 1, spoil >= vc.count ? 1u : 0u) << target;
    }
    const std::uint32_t expected = by_words(w);
    seen |= expected;
    EXPECT_EQ(set.candidates(w), expected) << "round " << round;
    EXPECT_EQ(set.candidates_narrow(w), expected) << "round " << round;
  }
  EXPECT_EQ(seen, 0xFFFFFFFFu);
}

}  // namespace
