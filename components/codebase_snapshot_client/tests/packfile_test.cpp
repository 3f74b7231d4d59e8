#include "codebase_snapshot_client/packfile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "base/hex.hpp"
#include "shadow_fixture.hpp"

namespace codebase_snapshot_client {
namespace {

namespace fs = std::filesystem;
using snapvault::Oid;
using test_support::sh;
using test_support::shell_quote;
using test_support::trimmed;
using testing::ShadowFixture;

std::string metadata_message(const Oid& ignore_blob, std::string request_id) {
  using Kind = snapvault::metadata::SnapshotReason::Kind;
  return snapvault::metadata::render_metadata_message({Kind::AgentRequestStart, std::move(request_id)},
                                                      ignore_blob.hex(), std::chrono::milliseconds(250));
}

GeneratedPackfile ready(ShadowFixture& f) {
  auto generated = generate_packfile(f.repo(), f.staging());
  EXPECT_TRUE(generated.has_value()) << generated.error().message();
  EXPECT_TRUE(generated.has_value() && generated->has_value()) << "nothing to send";
  return generated && *generated ? std::move(**generated) : GeneratedPackfile{};
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

// The ids the pack holds, as `git verify-pack -v` lists them.
std::set<std::string> pack_objects(const fs::path& pack) {
  fs::path idx = pack;
  idx.replace_extension("idx");
  return lines_of(sh("git verify-pack -v " + shell_quote(idx.string()) +
                     " | awk '$2 ~ /^(commit|tree|blob|tag)$/ {print $1}'"));
}

// Every tree and blob below `tree`, and `tree` itself.
std::set<std::string> reachable(ShadowFixture& f, const std::string& tree) {
  auto out = lines_of(f.git("ls-tree -r -t " + tree + " | awk '{print $3}'"));
  out.insert(tree);
  return out;
}

TEST(GeneratePackfile, WholeChainIsAPackGitAccepts) {
  ShadowFixture f;
  const Oid ignore_blob = f.blob("*.log\n");
  f.commit_chain(3, kHeadRef, "", metadata_message(ignore_blob, "req-7"));

  const GeneratedPackfile pack = ready(f);
  ASSERT_EQ(pack.commits.size(), 3u);
  EXPECT_EQ(pack.commits[0].commit_hash, f.rev(kHeadRef + "~2"));
  EXPECT_EQ(pack.commits[2].commit_hash, f.rev(kHeadRef));
  EXPECT_EQ(pack.commits[1].tree_hash, f.rev(kHeadRef + "~1^{tree}"));
  EXPECT_EQ(pack.tip_commit, f.rev(kHeadRef));
  EXPECT_FALSE(pack.base_commit.has_value());
  ASSERT_TRUE(pack.commits[2].metadata.has_value());
  const auto& v1 = std::get<snapvault::metadata::SnapshotMetadataV1>(*pack.commits[2].metadata);
  EXPECT_EQ(v1.reason.request_id, "req-7");
  EXPECT_EQ(pack.path.parent_path(), f.staging());
  EXPECT_EQ(pack.path.filename(), "pack-" + pack.pack_id.hex() + ".pack");

  const std::string p = shell_quote(pack.path.string());
  EXPECT_EQ(sh("git verify-pack -v " + shell_quote(fs::path(pack.path).replace_extension("idx").string()) +
               " >/dev/null && echo ok"),
            "ok\n");
  const fs::path empty = f.scratch() / "empty";
  sh("git init -q " + shell_quote(empty.string()));
  EXPECT_EQ(sh("git -C " + shell_quote(empty.string()) + " index-pack --strict=hasDotgit=ignore --stdin < " + p +
               " >/dev/null && echo ok"),
            "ok\n");
  EXPECT_EQ(sh("git -C " + shell_quote(empty.string()) + " rev-list --objects " + pack.tip_commit.hex() +
               " >/dev/null && echo ok"),
            "ok\n");
  EXPECT_EQ(trimmed(sh("sha256sum " + p + " | cut -d' ' -f1")), base::to_hex(pack.content_sha256));
  EXPECT_EQ(trimmed(sh("tail -c 20 " + p + " | xxd -p")), pack.pack_id.hex());
  EXPECT_EQ(pack.size_bytes, fs::file_size(pack.path));
  EXPECT_TRUE(pack_objects(pack.path).contains(ignore_blob.hex()));
}

TEST(GeneratePackfile, WithABaseSendsOnlyWhatTheBaseTreeLacks) {
  ShadowFixture f;
  const Oid old_ignore = f.blob("old rules\n");
  const Oid new_ignore = f.blob("new rules\n");
  f.commit_chain(3, kHeadRef, "", metadata_message(old_ignore, "a"));
  // The base's tree holds old_ignore, so it is never sent again.
  f.import("commit " + kHeadRef + "\ncommitter dorvil <> 1700000100 +0000\n" +
           testing::data_block(metadata_message(old_ignore, "b")) + "from " + f.rev(kHeadRef).hex() + "\nM 100644 " +
           old_ignore.hex() + " rules.txt\n\n");
  const std::string base = f.rev(kHeadRef).hex();
  f.git("update-ref " + kLastRegisteredRef + " " + base);
  f.commit_chain(1, kHeadRef, kHeadRef, metadata_message(new_ignore, "c"));
  f.commit_chain(2, kHeadRef, kHeadRef, metadata_message(old_ignore, "d"));

  const GeneratedPackfile pack = ready(f);
  ASSERT_EQ(pack.commits.size(), 3u);
  ASSERT_TRUE(pack.base_commit.has_value());
  EXPECT_EQ(pack.base_commit->hex(), base);

  std::set<std::string> expected;
  for (const char* rev : {"~2", "~1", ""}) {
    expected.insert(f.rev(kHeadRef + rev).hex());
    expected.merge(reachable(f, f.rev(kHeadRef + rev + "^{tree}").hex()));
  }
  for (const auto& id : reachable(f, f.rev(base + "^{tree}").hex())) expected.erase(id);
  EXPECT_FALSE(expected.contains(new_ignore.hex()));
  expected.insert(new_ignore.hex());
  EXPECT_EQ(pack_objects(pack.path), expected);
  EXPECT_FALSE(expected.contains(old_ignore.hex()));
}

TEST(GeneratePackfile, NothingToSend) {
  ShadowFixture f;
  auto none = generate_packfile(f.repo(), f.staging());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "no head";

  f.commit_chain(2);
  f.git("update-ref " + kLastRegisteredRef + " " + kHeadRef);
  none = generate_packfile(f.repo(), f.staging());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "head registered";
  EXPECT_FALSE(fs::exists(f.staging()));
}

TEST(GeneratePackfile, BaseOffTheHeadChainIsCorruptState) {
  ShadowFixture f;
  f.commit_chain(3);
  f.commit_chain(1, "refs/heads/side", kHeadRef + "~1");
  f.git("update-ref " + kLastRegisteredRef + " refs/heads/side");
  auto result = generate_packfile(f.repo(), f.staging());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Corrupt state: base commit " + f.rev("refs/heads/side").hex() +
                                          " not found on first-parent chain of " + f.rev(kHeadRef).hex());
}

TEST(GeneratePackfile, TenThousandPendingCommitsAndNoMore) {
  ShadowFixture f;
  f.empty_commit_chain(10000);
  auto pack = generate_packfile(f.repo(), f.staging());
  ASSERT_TRUE(pack.has_value()) << pack.error().message();
  ASSERT_TRUE(pack->has_value());
  EXPECT_EQ((*pack)->commits.size(), 10000u);

  f.import("commit " + kHeadRef + "\ncommitter dorvil <> 1700000000 +0000\n" + testing::data_block("one more") +
           "from " + f.rev(kHeadRef).hex() + "\n\n");
  auto too_many = generate_packfile(f.repo(), f.staging());
  ASSERT_FALSE(too_many.has_value());
  const auto* exceeded = std::get_if<OperationError::ChainWalkDepthExceeded>(&too_many.error().value);
  ASSERT_NE(exceeded, nullptr);
  EXPECT_EQ(too_many.error().message(),
            "Chain walk exceeded depth limit: walked 10001 commits (limit: 10000). A protocol ref may be corrupted.");

  // Registering one commit brings the chain back within the limit.
  f.git("update-ref " + kLastRegisteredRef + " " + kHeadRef + "~10000");
  pack = generate_packfile(f.repo(), f.staging());
  ASSERT_TRUE(pack.has_value() && pack->has_value());
  EXPECT_EQ((*pack)->commits.size(), 10000u);
}

TEST(PackBuildError, ShowsThePackNamesOwnIdError) {
  auto id = snapvault::graph::upload_pack_id("/staging/pack-" + std::string(39, 'a') + ".pack");
  ASSERT_FALSE(id.has_value());
  const OperationError error{OperationError::PackBuild{id.error()}};
  EXPECT_EQ(error.message(),
            "Pack build error: invalid object id in pack filename: A hash sized 39 hexadecimal characters is invalid");
}

}  // namespace
}  // namespace codebase_snapshot_client
