#include "snapvault/objects/loose.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "pack_fixture.hpp"

namespace snapvault {
namespace {

using namespace snapvault::test;
namespace loose = snapshot::objects::loose;

std::string stream_all(LooseObjectStream& s, std::size_t chunk) {
  std::string out;
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    auto n = s.read(buf.data(), buf.size());
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(LooseObjects, ReadAsGitShowsThem) {
  ScratchDir scratch;
  const fs::path repo = scratch.path() / "repo";
  make_history_repo(repo);
  // A large, poorly compressible blob crosses the stream's input blocks.
  std::string big;
  for (int i = 0; i < 60000; ++i) big += std::to_string(i * 7919 % 100003);
  write_file(scratch.path() / "big", big);
  sh("git -C " + quote(repo.string()) + " hash-object -w " + quote((scratch.path() / "big").string()));
  const auto expected = cat_all_objects(repo);
  const fs::path objects = repo / ".git" / "objects";
  const auto found = loose::enumerate(objects);
  ASSERT_EQ(found.size(), expected.size());
  LooseInflateState state;
  for (const auto& o : expected) {
    SCOPED_TRACE(o.id.hex());
    auto entry = std::ranges::find_if(found, [&](const LooseObjectEntry& e) { return e.id == o.id; });
    ASSERT_NE(entry, found.end());
    EXPECT_EQ(entry->path, loose::object_path(objects, o.id));
    EXPECT_EQ(entry->size, fs::file_size(entry->path));
    EXPECT_TRUE(loose::exists(objects, o.id));

    auto whole = loose::read_whole(objects, o.id, state);
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_TRUE(whole->has_value());
    EXPECT_EQ(object_kind_name((*whole)->kind), o.kind);
    EXPECT_EQ(std::string((*whole)->content.begin(), (*whole)->content.end()), o.content);

    auto opened = LooseObjectStream::open(objects, o.id);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(object_kind_name(opened->kind), o.kind);
    EXPECT_EQ(opened->size, o.content.size());
    EXPECT_EQ(stream_all(opened->stream, 1000), o.content);
  }
  EXPECT_FALSE(loose::exists(objects, Oid{}));
  auto absent = loose::read_whole(objects, Oid{}, state);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST(LooseObjects, EnumerationNaming) {
  ScratchDir scratch;
  const fs::path objects = scratch.path() / "objects";
  const std::string good(38, 'b');
  for (const char* dir : {"ab", "AB", "ag", "abc", "pack", "info"}) fs::create_directories(objects / dir);
  write_file(objects / "ab" / good, "x");
  write_file(objects / "AB" / good, "x");
  write_file(objects / "ab" / std::string(37, 'b'), "x");
  write_file(objects / "ab" / std::string(39, 'b'), "x");
  write_file(objects / "ab" / (std::string(37, 'b') + "B"), "x");
  fs::create_directories(objects / "ab" / std::string(38, 'c'));
  fs::create_symlink(objects / "ab" / good, objects / "ab" / std::string(38, 'd'));
  write_file(objects / "abc" / good, "x");
  const auto found = loose::enumerate(objects);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id.hex(), "ab" + good);
  EXPECT_EQ(found[0].size, 1u);

  auto capture = std::make_shared<CapturingDispatcher>("snapvault::objects::loose::enumerate");
  base::log::DefaultGuard guard(capture);
  EXPECT_TRUE(loose::enumerate(scratch.path() / "missing").empty());
  ASSERT_EQ(capture->events().size(), 1u);
  EXPECT_TRUE(capture->events()[0].message.starts_with("Cannot read objects directory "));
}

TEST(LooseObjects, DamagedFiles) {
  ScratchDir scratch;
  const fs::path objects = scratch.path() / "objects";
  const Oid id = *Oid::from_hex("ab" + std::string(38, '0'));
  const fs::path path = loose::object_path(objects, id);
  fs::create_directories(path.parent_path());
  LooseInflateState state;
  const std::string hex = id.hex();
  struct Case {
    const char* name;
    std::string file;
    std::string stream_error;  // empty: the stream opens
    std::string whole_error;   // empty: the whole read succeeds
  };
  const std::vector<Case> cases = {
      {"empty file", "", "corrupt loose object: loose object file is empty",
       "loose object " + hex + ": header too large for inflate buffer"},
      {"not zlib", "garbage bytes", "corrupt loose object: failed to decompress loose object header: incorrect header check",
       "inflate header error for loose object " + hex + ": incorrect header check"},
      {"unknown kind", deflate_text(std::string("blub 1\0x", 8)),
       "corrupt loose object: failed to parse loose object header: unknown object kind",
       "bad loose object header for " + hex + ": unknown object kind"},
      {"header too large", deflate_text("blob " + std::string(100, '1')),
       "corrupt loose object: failed to parse loose object header: no NUL after the header",
       "loose object " + hex + ": header too large for inflate buffer"},
      {"one byte short", deflate_text(std::string("blob 6\0hello", 12)), "",
       "loose object " + hex + ": decompressed 5 bytes, expected 6"},
      {"one byte long", deflate_text(std::string("blob 4\0hello", 12)), "",
       "loose object " + hex + ": decompressed 5 bytes, expected 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.file);
    auto opened = LooseObjectStream::open(objects, id);
    if (c.stream_error.empty()) {
      EXPECT_TRUE(opened) << opened.error().message();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), c.stream_error);
    }
    auto whole = loose::read_whole(objects, id, state);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), c.whole_error);
  }

  // A valid five-byte blob streams exactly its five bytes, then 0.
  write_file(path, deflate_text(std::string("blob 5\0hello", 12)));
  auto opened = LooseObjectStream::open(objects, id);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, ObjectKind::Blob);
  EXPECT_EQ(opened->size, 5u);
  std::uint8_t buf[16];
  EXPECT_EQ(*opened->stream.read(buf, sizeof buf), 5u);
  EXPECT_EQ(std::string(buf, buf + 5), "hello");
  EXPECT_EQ(*opened->stream.read(buf, sizeof buf), 0u);

  // A stream whose data is cut after the header ends with the I/O error.
  std::string body(200000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string full = deflate_text("blob " + std::to_string(body.size()) + std::string(1, '\0') + body);
  write_file(path, full.substr(0, full.size() / 2));
  auto cut = LooseObjectStream::open(objects, id);
  ASSERT_TRUE(cut);
  std::vector<std::uint8_t> big(65536);
  std::expected<std::size_t, IoError> n;
  while ((n = cut->stream.read(big.data(), big.size())) && *n > 0) {
  }
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "corrupt deflate stream");
  auto whole = loose::read_whole(objects, id, state);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().message().starts_with("loose object " + hex + ": decompressed "));
  EXPECT_TRUE(whole.error().message().ends_with(" bytes, expected 200000"));
}

}  // namespace
}  // namespace snapvault
