#include <gtest/gtest.h>

#include <set>

#include "base/log_dispatch.hpp"
#include "pack_fixture.hpp"
#include "snapvault/objects/pack_writer.hpp"
#include "snapvault/storage/shadow_repo.hpp"
#include "test_support.hpp"

namespace snapvault {
namespace {

using test::bytes;
using test::CapturingDispatcher;
using test::quote;
using test::ScratchDir;
using test::sh;
using test::trim;

constexpr const char* kHead = "refs/dorvil/snapshots/head";

// A bare store as the engine lays it out, without the files it removes.
std::filesystem::path make_store(const std::filesystem::path& dir) {
  const auto store = dir / "store";
  EXPECT_EQ(sh("git init -q --bare " + quote(store.string())).status, 0);
  std::filesystem::remove(store / "config");
  std::filesystem::remove_all(store / "hooks");
  return store;
}

std::string commit_text(const Oid& tree, const std::optional<Oid>& parent, int n) {
  std::string text = "tree " + tree.hex() + "\n";
  if (parent) text += "parent " + parent->hex() + "\n";
  text += fmt::format("author dorvil <> {} +0000\ncommitter dorvil <> {} +0000\n\nsnapshot {}\n", n, n, n);
  return text;
}

Oid write(ShadowRepo& repo, ObjectKind kind, const std::string& content) {
  auto id = repo.write_object(kind, bytes(content));
  EXPECT_TRUE(id.has_value());
  return *id;
}

// A tree holding one blob "f".
Oid small_tree(ShadowRepo& repo, const std::string& blob_text) {
  const Oid blob = write(repo, ObjectKind::Blob, blob_text);
  return write(repo, ObjectKind::Tree, std::string("100644 f") + '\0' +
                                           std::string(reinterpret_cast<const char*>(blob.bytes.data()), 20));
}

std::string show_ref(const std::filesystem::path& store) {
  return trim(sh("git --git-dir=" + quote(store.string()) + " show-ref 2>/dev/null").out);
}

TEST(ShadowRepo, UpdateRefConditionsAgreeWithGit) {
  ScratchDir scratch;
  const auto store = make_store(scratch.path());
  auto repo = ShadowRepo::open(store);
  ASSERT_TRUE(repo.has_value()) << repo.error().message();
  const Oid tree = small_tree(*repo, "x");
  const Oid a = write(*repo, ObjectKind::Commit, commit_text(tree, std::nullopt, 1));
  const Oid b = write(*repo, ObjectKind::Commit, commit_text(tree, a, 2));
  ASSERT_TRUE(repo->flush_objects().has_value());

  EXPECT_EQ(*repo->read_ref_id(kHead), std::nullopt);
  struct Step {
    std::optional<Oid> expected;
    Oid next;
    std::optional<RefError::Kind> error;
    Oid after;  // what git show-ref reports afterwards
  };
  const Step steps[] = {
      {std::nullopt, a, std::nullopt, a},                 // create
      {std::nullopt, b, RefError::Kind::ConcurrentUpdate, a},  // must not exist, does
      {b, b, RefError::Kind::ConcurrentUpdate, a},         // expected differs
      {a, b, std::nullopt, b},                             // compare and swap
  };
  for (const auto& step : steps) {
    auto moved = repo->update_ref(kHead, step.expected, step.next);
    if (step.error) {
      ASSERT_FALSE(moved.has_value());
      const auto* e = moved.error().get<RefError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->kind, *step.error);
      EXPECT_EQ(moved.error().message(), std::string("concurrent update to reference ") + kHead);
    } else {
      ASSERT_TRUE(moved.has_value()) << moved.error().message();
    }
    EXPECT_EQ(show_ref(store), step.after.hex() + " " + kHead);
    EXPECT_EQ(*repo->read_ref_id(kHead), step.after);
  }
  // The store keeps working without HEAD.
  std::filesystem::remove(store / "HEAD");
  auto missing = repo->update_ref("refs/dorvil/snapshots/last-registered", a, b);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().get<RefError>()->kind, RefError::Kind::ConcurrentUpdate);
  ASSERT_TRUE(repo->set_ref("refs/dorvil/snapshots/last-registered", a).has_value());
  ASSERT_TRUE(repo->set_ref("refs/dorvil/snapshots/last-registered", b).has_value());
  EXPECT_EQ(*repo->read_ref_id("refs/dorvil/snapshots/last-registered"), b);
  ASSERT_TRUE(repo->update_ref(kHead, b, a).has_value());
  EXPECT_EQ(*repo->read_ref_id(kHead), a);
  // No reflog was forced into existence.
  EXPECT_FALSE(std::filesystem::exists(store / "logs"));
}

TEST(ShadowRepo, ReflogAppendedOnlyWhereOneExists) {
  ScratchDir scratch;
  const auto store = make_store(scratch.path());
  auto repo = ShadowRepo::open(store);
  ASSERT_TRUE(repo.has_value());
  const Oid tree = small_tree(*repo, "y");
  const Oid a = write(*repo, ObjectKind::Commit, commit_text(tree, std::nullopt, 1));
  ASSERT_TRUE(repo->flush_objects().has_value());
  const auto log = store / "logs" / kHead;
  std::filesystem::create_directories(log.parent_path());
  test::write_file(log, "");
  ASSERT_TRUE(repo->update_ref(kHead, std::nullopt, a).has_value());
  const std::string text = test::read_file(log);
  EXPECT_NE(text.find(a.hex()), std::string::npos);
  EXPECT_NE(text.find("\tsnapvault: update ref\n"), std::string::npos) << text;
}

TEST(ShadowRepo, InvalidNamesAgreeWithCheckRefFormat) {
  ScratchDir scratch;
  const auto store = make_store(scratch.path());
  auto repo = ShadowRepo::open(store);
  ASSERT_TRUE(repo.has_value());
  const Oid tree = small_tree(*repo, "z");
  const Oid a = write(*repo, ObjectKind::Commit, commit_text(tree, std::nullopt, 1));
  ASSERT_TRUE(repo->flush_objects().has_value());
  const char* names[] = {"refs/dorvil/snapshots/head", "refs/a b",  "refs/a..b", "refs/a.lock", "refs/a/",
                         "refs//a",                    "refs/a@{b", "refs/a~b",  "refs/a^b",    "refs/a:b",
                         "refs/a?b",                   "refs/a*b",  "refs/a[b",  "refs/a\\b",   "refs/.a",
                         "refs/a.",                    "refs/a/.b", "refs/x\x01", "refs/a-b_c.d/e", "refs/@"};
  for (const char* name : names) {
    const bool git_valid = sh("git check-ref-format " + quote(name)).status == 0;
    auto moved = repo->set_ref(name, a);
    if (git_valid) {
      EXPECT_TRUE(moved.has_value()) << name;
    } else {
      ASSERT_FALSE(moved.has_value()) << name;
      EXPECT_EQ(moved.error().get<RefError>()->kind, RefError::Kind::InvalidName) << name;
      EXPECT_EQ(moved.error().message(), std::string("invalid reference name ") + name);
    }
  }
  EXPECT_EQ(show_ref(store).find(" refs/a b"), std::string::npos);
}

TEST(ShadowRepo, AncestryStopsAfterTenThousandSteps) {
  ScratchDir scratch;
  auto repo = ShadowRepo::open(make_store(scratch.path()));
  ASSERT_TRUE(repo.has_value());
  const Oid tree = small_tree(*repo, "chain");
  std::vector<Oid> chain;
  for (int i = 0; i <= 10001; ++i) {
    chain.push_back(write(*repo, ObjectKind::Commit,
                          commit_text(tree, chain.empty() ? std::nullopt : std::optional<Oid>(chain.back()), i)));
  }
  EXPECT_TRUE(graph::is_first_parent_ancestor(*repo, chain[0], chain[10000]));
  EXPECT_FALSE(graph::is_first_parent_ancestor(*repo, chain[0], chain[10001]));
  EXPECT_TRUE(graph::is_first_parent_ancestor(*repo, chain[5], chain[5]));
  EXPECT_FALSE(graph::is_first_parent_ancestor(*repo, chain[7], chain[6]));
  EXPECT_EQ(graph::first_parent(*repo, chain[1]), chain[0]);
  EXPECT_EQ(graph::first_parent(*repo, chain[0]), std::nullopt);
  EXPECT_EQ(graph::commit_tree_id(*repo, chain[3]).value(), tree);
}

TEST(ShadowRepo, CommitTreeIdErrors) {
  ScratchDir scratch;
  auto repo = ShadowRepo::open(make_store(scratch.path()));
  ASSERT_TRUE(repo.has_value());
  const Oid blob = write(*repo, ObjectKind::Blob, "not a commit");
  auto parsed = graph::commit_tree_id(*repo, blob);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().get<ObjectError>()->kind, ObjectError::Kind::ParseCommit);
  EXPECT_EQ(parsed.error().message(), "failed to parse commit");
  // A commit's bytes stored under another kind still decode.
  const Oid tree = small_tree(*repo, "t");
  const Oid as_blob = write(*repo, ObjectKind::Blob, commit_text(tree, std::nullopt, 1));
  EXPECT_EQ(graph::try_commit_tree_id(*repo, as_blob), tree);
  const Oid absent = *Oid::from_hex(std::string(40, 'e'));
  auto missing = graph::commit_tree_id(*repo, absent);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "object " + absent.hex() + " not found in ODB");
  EXPECT_EQ(graph::try_commit_tree_id(*repo, absent), std::nullopt);
}

TEST(ShadowRepo, ReachabilityEqualsLsTree) {
  ScratchDir scratch;
  const auto work = scratch.path() / "work";
  ASSERT_EQ(sh("git init -q " + quote(work.string()) + " && cd " + quote(work.string()) +
               " && mkdir -p a/b/c d && echo 1 > a/x && echo 2 > a/b/y && echo 3 > a/b/c/z && echo 1 > d/same"
               " && printf '#!/bin/sh\\n' > run && chmod +x run && ln -s a/x link"
               " && git add -A && git -c user.name=t -c user.email=t@t commit -qm one"
               " && git update-index --add --cacheinfo 160000,1111111111111111111111111111111111111111,sub"
               " && git -c user.name=t -c user.email=t@t commit -qm two")
                .status,
            0);
  const auto store = scratch.path() / "store";
  ASSERT_EQ(sh("git clone -q --bare " + quote(work.string()) + " " + quote(store.string())).status, 0);
  auto repo = ShadowRepo::open(store);
  ASSERT_TRUE(repo.has_value());
  const std::string head = trim(sh("git --git-dir=" + quote(store.string()) + " rev-parse HEAD").out);
  const Oid commit = *Oid::from_hex(head);
  const Oid tree = graph::commit_tree_id(*repo, commit).value();
  std::set<std::string> expected{tree.hex()};
  std::istringstream listing(sh("git --git-dir=" + quote(store.string()) + " ls-tree -r -t " + tree.hex()).out);
  for (std::string line; std::getline(listing, line);) expected.insert(line.substr(line.find(' ', 7) + 1, 40));

  auto capture = std::make_shared<CapturingDispatcher>("snapvault::storage::graph");
  base::log::DefaultGuard guard(capture);
  const auto found = graph::collect_reachable_objects(*repo, {tree, tree, commit});
  std::set<std::string> got;
  for (const auto& id : found) got.insert(id.hex());
  expected.insert(commit.hex());
  EXPECT_EQ(got, expected);
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Expected tree object for " + commit.hex() + ", got Commit");
}

TEST(ShadowRepo, FlushWritesOnePackGitAccepts) {
  ScratchDir scratch;
  const auto store = make_store(scratch.path());
  {
    auto repo = ShadowRepo::open(store);
    ASSERT_TRUE(repo.has_value());
    EXPECT_EQ(repo->flush_objects().value(), std::nullopt);
    const Oid tree = small_tree(*repo, "flushed\n");
    const Oid commit = write(*repo, ObjectKind::Commit, commit_text(tree, std::nullopt, 1));
    EXPECT_EQ(repo->overlay_size(), 3u);
    EXPECT_TRUE(repo->has_local_object(commit));
    EXPECT_EQ(write(*repo, ObjectKind::Commit, commit_text(tree, std::nullopt, 1)), commit);
    EXPECT_EQ(repo->overlay_size(), 3u);

    // A flush that cannot write keeps every object.
    std::filesystem::remove_all(store / "objects" / "pack");
    test::write_file(store / "objects" / "pack", "in the way");
    EXPECT_FALSE(repo->flush_objects().has_value());
    EXPECT_EQ(repo->overlay_size(), 3u);
    EXPECT_EQ(graph::commit_tree_id(*repo, commit).value(), tree);
    std::filesystem::remove(store / "objects" / "pack");
    std::filesystem::create_directory(store / "objects" / "pack");

    auto pack = repo->flush_objects();
    ASSERT_TRUE(pack.has_value()) << pack.error().message();
    ASSERT_TRUE(pack->has_value());
    EXPECT_EQ((*pack)->extension(), ".pack");
    EXPECT_EQ(repo->overlay_size(), 0u);
    EXPECT_EQ(graph::commit_tree_id(*repo, commit).value(), tree);
    ASSERT_TRUE(repo->update_ref(kHead, std::nullopt, commit).has_value());
    // Written again after the flush: already in the store, not in the overlay,
    // and the pack holding it keeps its age (the repack goes by it).
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    std::filesystem::last_write_time(**pack, old);
    write(*repo, ObjectKind::Tree, "");
    write(*repo, ObjectKind::Blob, "flushed\n");
    EXPECT_EQ(repo->overlay_size(), 1u);
    EXPECT_EQ(std::filesystem::last_write_time(**pack), old);
  }  // closing flushes the empty tree
  const auto copy = scratch.path() / "copy";
  std::filesystem::copy(store, copy, std::filesystem::copy_options::recursive);
  test::write_file(copy / "HEAD", "ref: refs/heads/main\n");
  const auto fsck = sh("git --git-dir=" + quote(copy.string()) + " -c fsck.hasDotgit=ignore fsck --full --strict", true);
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  const auto count = sh("git --git-dir=" + quote(copy.string()) + " count-objects -v").out;
  EXPECT_NE(count.find("in-pack: 4"), std::string::npos) << count;
}

TEST(ShadowRepo, FindObjectOfZeroIdRereadsPackDirectory) {
  ScratchDir scratch;
  const auto store = make_store(scratch.path());
  auto repo = ShadowRepo::open(store);
  ASSERT_TRUE(repo.has_value());
  const Oid blob = test::object_id(ObjectKind::Blob, "from another writer");
  EXPECT_FALSE(repo->find_object_no_refresh(blob).value().has_value());
  PackWriter writer(store / "objects" / "pack");
  ASSERT_TRUE(writer.write_object(ObjectKind::Blob, bytes("from another writer")).has_value());
  ASSERT_TRUE(writer.finish().has_value());
  EXPECT_FALSE(repo->find_object_no_refresh(blob).value().has_value());
  EXPECT_EQ(repo->find_object(Oid{}).value(), std::nullopt);
  auto found = repo->find_object_no_refresh(blob).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->kind, ObjectKind::Blob);
}

TEST(ShadowRepo, HasObjectAsksSourcesThenRefreshesOnItsClock) {
  ScratchDir scratch;
  const auto store = make_store(scratch.path());
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto repo = ShadowRepo::open(store, [&] { return now; });
  ASSERT_TRUE(repo.has_value());
  const auto external = scratch.path() / "ext" / "objects";
  std::filesystem::create_directories(external / "pack");
  auto write_pack = [&](const std::string& text) {
    PackWriter writer(external / "pack");
    EXPECT_TRUE(writer.write_object(ObjectKind::Blob, bytes(text)).has_value());
    EXPECT_TRUE(writer.finish().has_value());
    return test::object_id(ObjectKind::Blob, text);
  };
  const Oid packed = write_pack("packed early");
  const Oid loose = test::object_id(ObjectKind::Blob, "loose");
  {
    const auto path = snapshot::objects::loose::object_path(external, loose);
    std::filesystem::create_directories(path.parent_path());
    test::write_file(path, test::deflate_text(std::string("blob 5") + '\0' + "loose"));
  }
  const Oid local = write(*repo, ObjectKind::Blob, "local");
  repo->add_external_source(external, 5);
  EXPECT_TRUE(repo->has_object(packed));
  EXPECT_TRUE(repo->has_object(loose));
  EXPECT_TRUE(repo->has_object(local));

  const Oid late = test::object_id(ObjectKind::Blob, "late");
  EXPECT_FALSE(repo->has_object(late));  // due since registration: rescanned now
  write_pack("late");
  now += std::chrono::seconds(4);
  EXPECT_FALSE(repo->has_object(late));  // not due again before 5 s
  now += std::chrono::seconds(1);
  EXPECT_TRUE(repo->has_object(late));
}

TEST(ShadowRepo, CleanHelpers) {
  ScratchDir scratch;
  const auto dir = scratch.path();
  test::write_file(dir / "config", "x");
  std::filesystem::create_directories(dir / "hooks" / "deep");
  test::write_file(dir / "hooks" / "deep" / "f", "x");
  std::filesystem::create_directories(dir / "target");
  test::write_file(dir / "target" / "kept", "x");
  std::filesystem::create_directory_symlink(dir / "target", dir / "info");
  auto capture = std::make_shared<CapturingDispatcher>("snapvault::snapshot::shadow_repo::discover");
  base::log::DefaultGuard guard(capture);
  snapshot::shadow_repo::discover::clean_path(dir, "config");
  snapshot::shadow_repo::discover::clean_path(dir, "description");
  snapshot::shadow_repo::discover::clean_dir(dir, "hooks");
  snapshot::shadow_repo::discover::clean_dir(dir, "info");
  snapshot::shadow_repo::discover::clean_dir(dir, "upload");
  EXPECT_FALSE(std::filesystem::exists(dir / "config"));
  EXPECT_FALSE(std::filesystem::exists(dir / "hooks"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "info"));
  EXPECT_TRUE(std::filesystem::exists(dir / "target" / "kept"));
  std::filesystem::create_directory(dir / "full");
  snapshot::shadow_repo::discover::clean_path(dir, "full");  // a directory: not a file
  ASSERT_EQ(capture->events().size(), 1u);
  EXPECT_TRUE(capture->events()[0].message.starts_with("Failed to remove full: ")) << capture->events()[0].message;
}

}  // namespace
}  // namespace snapvault
