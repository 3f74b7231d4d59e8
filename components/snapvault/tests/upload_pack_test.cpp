#include <gtest/gtest.h>

#include "base/log_dispatch.hpp"
#include "pack_fixture.hpp"
#include "snapvault/objects/loose.hpp"
#include "snapvault/storage/upload_pack.hpp"
#include "test_support.hpp"

namespace snapvault {
namespace {

using test::bytes;
using test::CapturingDispatcher;
using test::quote;
using test::ScratchDir;
using test::sh;
using test::trim;

// A workspace repository whose packs hold whole blobs and deltas, plus one
// loose blob, and a shadow store with the workspace's objects as its source.
struct UploadFixture {
  ScratchDir scratch;
  std::filesystem::path work = scratch.path() / "work";
  std::filesystem::path store = scratch.path() / "store";
  std::filesystem::path out = scratch.path() / "staging" / "upload";
  std::optional<ShadowRepo> repo;

  std::string git(const std::string& args) {
    return trim(sh("git -C " + quote(work.string()) + " " + args).out);
  }
  Oid blob_id(const std::string& rev) { return *Oid::from_hex(git("rev-parse " + rev)); }

  UploadFixture() {
    std::string big;
    for (int i = 0; i < 2000; ++i) big += fmt::format("line {} of a file that git stores as a delta\n", i);
    std::filesystem::create_directories(work);
    test::write_file(work / "whole.txt", "a whole blob\n");
    test::write_file(work / "big.txt", big);
    EXPECT_EQ(sh("cd " + quote(work.string()) +
                 " && git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -qm one")
                  .status,
              0);
    test::write_file(work / "big.txt", big + "one more line\n");
    EXPECT_EQ(sh("cd " + quote(work.string()) +
                 " && git add -A && git -c user.name=t -c user.email=t@t commit -qm two && git repack -adq"
                 " && git prune-packed && echo 'loose only' | git hash-object -w --stdin >/dev/null")
                  .status,
              0);
    EXPECT_EQ(sh("git init -q --bare " + quote(store.string())).status, 0);
    repo.emplace(std::move(ShadowRepo::open(store).value()));
    repo->add_external_source(work / ".git" / "objects", 5);
  }

};

TEST(UploadPack, CountsEachPathAndGitAcceptsThePack) {
  UploadFixture f;
  const Oid whole = f.blob_id("HEAD:whole.txt");
  const Oid big_new = f.blob_id("HEAD:big.txt");
  const Oid big_old = f.blob_id("HEAD~1:big.txt");
  const Oid loose = *Oid::from_hex(trim(sh("echo 'loose only' | git hash-object --stdin").out));
  const Oid outside_tree = f.blob_id("HEAD^{tree}");
  const Oid in_overlay = *f.repo->write_object(ObjectKind::Blob, bytes("overlay blob"));
  // Exactly one of the two versions of big.txt is a delta of the other.
  const auto verify = sh("cd " + quote(f.work.string()) + " && git verify-pack -v .git/objects/pack/*.idx").out;
  auto fields_of = [&](const Oid& id) {
    std::istringstream line(verify.substr(verify.find(id.hex())));
    std::string l;
    std::getline(line, l);
    std::istringstream words(l);
    return std::distance(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
  };
  ASSERT_EQ(fields_of(big_new) + fields_of(big_old), 5 + 7);  // whole: 5 fields; delta: 7

  auto capture = std::make_shared<CapturingDispatcher>("snapvault::storage::upload_pack");
  base::log::DefaultGuard guard(capture);
  auto outcome = graph::write_upload_pack(*f.repo, f.out, {whole, big_new, big_old, loose, outside_tree, in_overlay});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  const auto& n = outcome->counters;
  EXPECT_EQ(n.written, 5u);
  EXPECT_EQ(n.raw_copied, 2u);  // whole.txt and the undeltified big.txt
  EXPECT_EQ(n.decoded, 2u);     // the delta and the loose blob
  EXPECT_EQ(n.missing, 1u);     // a tree only the workspace has
  bool tree_warned = false;
  for (const auto& e : capture->events())
    tree_warned |= e.message == "upload pack: object " + outside_tree.hex() + " not found in ODB (missing #1)";
  EXPECT_TRUE(tree_warned);

  ASSERT_TRUE(outcome->pack.has_value());
  const auto& pack = *outcome->pack;
  EXPECT_EQ(pack.pack_path.filename().string(), "pack-" + pack.pack_id.hex() + ".pack");
  EXPECT_EQ(std::filesystem::file_size(pack.pack_path), pack.size);
  std::string hex;
  for (auto b : pack.sha256) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(sh("sha256sum " + quote(pack.pack_path.string())).out.substr(0, 64), hex);
  const auto checked = sh("cd " + quote(f.scratch.path().string()) + " && git index-pack --strict=hasDotgit=ignore -o check.idx " +
                              quote(pack.pack_path.string()),
                          true);
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_EQ(test::list_dir(f.out).size(), 2u);
}

TEST(UploadPack, NothingFoundWritesNothing) {
  UploadFixture f;
  EXPECT_FALSE(graph::write_upload_pack(*f.repo, f.out, {}).value().pack.has_value());
  EXPECT_FALSE(std::filesystem::exists(f.out));

  std::unordered_set<Oid, OidHash> absent;
  for (int i = 0; i < 7; ++i) absent.insert(*Oid::from_hex(fmt::format("{:040x}", 0xdead0 + i)));
  auto capture = std::make_shared<CapturingDispatcher>("snapvault::storage::upload_pack");
  base::log::DefaultGuard guard(capture);
  auto outcome = graph::write_upload_pack(*f.repo, f.out, absent);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->pack.has_value());
  EXPECT_EQ(outcome->counters.missing, 7u);
  EXPECT_EQ(outcome->counters.written, 0u);
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 7u);
  for (int i = 0; i < 5; ++i) EXPECT_NE(events[i].message.find(fmt::format("(missing #{})", i + 1)), std::string::npos);
  EXPECT_EQ(events[5].message, "upload pack: 0 written (0 raw-copied, 0 decoded), 7 missing");
  EXPECT_EQ(events[6].message,
            "upload pack: 7 objects missing from ODB (out of 7 total). These will be re-materialized on next restart.");
  EXPECT_TRUE(test::list_dir(f.out).empty());
}

TEST(UploadPack, LargeDecodedObjectWarnsAboveSixtyFourMiB) {
  UploadFixture f;
  auto capture = std::make_shared<CapturingDispatcher>("snapvault::storage::upload_pack");
  base::log::DefaultGuard guard(capture);
  for (std::uint64_t size : {std::uint64_t{64} << 20, (std::uint64_t{64} << 20) + 1}) {
    const std::string content(size, 'z');
    const Oid id = test::object_id(ObjectKind::Blob, content);
    const auto path = snapshot::objects::loose::object_path(f.work / ".git" / "objects", id);
    std::filesystem::create_directories(path.parent_path());
    test::write_file(path, test::deflate_text(std::string("blob ") + std::to_string(size) + '\0' + content));
    auto outcome = graph::write_upload_pack(*f.repo, f.out / std::to_string(size), {id});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->counters.decoded, 1u);
  }
  std::vector<std::string> warnings;
  for (const auto& e : capture->events())
    if (e.message.starts_with("upload pack: large")) warnings.push_back(e.message);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].ends_with(" (64 MB)")) << warnings[0];
}

TEST(UploadPack, RawCopyWithWrongCrcFails) {
  UploadFixture f;
  const Oid whole = f.blob_id("HEAD:whole.txt");
  // Damage the entry's stored bytes; the pack trailer and index stay as they were.
  const auto verify = sh("cd " + quote(f.work.string()) + " && git verify-pack -v .git/objects/pack/*.idx").out;
  std::istringstream line(verify.substr(verify.find(whole.hex())));
  std::string id, type;
  std::uint64_t size = 0, stored = 0, offset = 0;
  line >> id >> type >> size >> stored >> offset;
  std::string pack_path = trim(sh("ls " + quote((f.work / ".git/objects/pack").string()) + "/*.pack").out);
  std::filesystem::permissions(pack_path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  std::string data = test::read_file(pack_path);
  data[offset + stored - 1] ^= 0x5a;
  test::write_file(pack_path, data);
  auto outcome = graph::write_upload_pack(*f.repo, f.out, {whole});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, UploadPackError::Kind::Writer);
  EXPECT_TRUE(outcome.error().message().starts_with("pack writer error: CRC32 mismatch for " + whole.hex() +
                                                    ": source index 0x"))
      << outcome.error().message();
  EXPECT_TRUE(test::list_dir(f.out).empty());
}

// A delta whose stored bytes are damaged cannot be resolved off the lookup
// thread; the lookup thread then reads it as before, reports it missing with
// the read error, and the objects around it are written.
TEST(UploadPack, ADamagedDeltaIsReportedMissingAndTheRestWritten) {
  UploadFixture f;
  const Oid whole = f.blob_id("HEAD:whole.txt");
  const Oid big_new = f.blob_id("HEAD:big.txt");
  const Oid big_old = f.blob_id("HEAD~1:big.txt");
  const auto verify = sh("cd " + quote(f.work.string()) + " && git verify-pack -v .git/objects/pack/*.idx").out;
  Oid delta;
  std::uint64_t stored = 0, offset = 0;
  for (const Oid& id : {big_new, big_old}) {
    std::istringstream line(verify.substr(verify.find(id.hex())));
    std::string hex, type, l;
    std::getline(line, l);
    std::istringstream words(l);
    std::uint64_t size = 0, depth = 0;
    if (words >> hex >> type >> size >> stored >> offset >> depth) {
      delta = id;
      break;
    }
  }
  ASSERT_NE(delta, Oid{});
  std::string pack_path = trim(sh("ls " + quote((f.work / ".git/objects/pack").string()) + "/*.pack").out);
  std::filesystem::permissions(pack_path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  std::string data = test::read_file(pack_path);
  for (std::uint64_t at = offset + stored / 2; at < offset + stored; ++at) data[at] = static_cast<char>(~data[at]);
  test::write_file(pack_path, data);

  auto capture = std::make_shared<CapturingDispatcher>("snapvault::storage::upload_pack");
  base::log::DefaultGuard guard(capture);
  auto outcome = graph::write_upload_pack(*f.repo, f.out, {whole, delta});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->counters.written, 1u);
  EXPECT_EQ(outcome->counters.raw_copied, 1u);
  EXPECT_EQ(outcome->counters.decoded, 0u);
  EXPECT_EQ(outcome->counters.missing, 1u);
  bool warned = false;
  for (const auto& e : capture->events())
    warned |= e.message.starts_with("upload pack: failed to read object " + delta.hex() + " (missing #1): ");
  EXPECT_TRUE(warned);
  ASSERT_TRUE(outcome->pack.has_value());
  EXPECT_EQ(sh("git verify-pack " + quote(std::filesystem::path(outcome->pack->pack_path).replace_extension(".idx").string()),
               true)
                .status,
            0);
}

}  // namespace
}  // namespace snapvault
