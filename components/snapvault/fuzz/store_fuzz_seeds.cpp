// Writes seed inputs for the store reader fuzz target: packs with whole
// objects and both delta kinds (version 2 and version 1 indexes), loose
// objects and bare indexes, in the target's input layout.
#include <cstdio>
#include <filesystem>
#include <string>

#include "pack_fixture.hpp"

namespace fs = std::filesystem;
using namespace snapvault;
using namespace snapvault::test;

namespace {

void seed(const fs::path& out, const std::string& name, char selector, const std::string& body) {
  write_file(out / name, std::string(1, selector) + body);
}

std::string u32le(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}


// The version 1 form of a version 2 index.
std::string index_v1(const std::string& v2) {
  const std::uint32_t n = static_cast<std::uint8_t>(v2[8 + 1020]) << 24 | static_cast<std::uint8_t>(v2[8 + 1021]) << 16 |
                          static_cast<std::uint8_t>(v2[8 + 1022]) << 8 | static_cast<std::uint8_t>(v2[8 + 1023]);
  std::string out = v2.substr(8, 1024);
  const std::size_t ids = 8 + 1024, offsets = ids + n * 24;
  for (std::uint32_t i = 0; i < n; ++i) out += v2.substr(offsets + 4 * i, 4) + v2.substr(ids + 20 * i, 20);
  return out + v2.substr(v2.size() - 40);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path work = out / ".work";
  fs::create_directories(work);

  const std::string base = "base object text, long enough to copy from\n";
  const std::string second = base + "second\n", third = second + "third\n";
  PackBuilder b;
  const std::uint64_t base_at = b.whole(ObjectKind::Blob, base);
  b.ofs_delta(ObjectKind::Blob, base_at, append_delta(base, second), second);
  b.ref_delta(ObjectKind::Blob, object_id(ObjectKind::Blob, second), append_delta(second, third), third);
  b.whole(ObjectKind::Tree, "");
  b.whole(ObjectKind::Commit, "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n\nmessage\n");
  const fs::path pack = b.write(work, std::string(40, '1'));
  const std::string pack_bytes = read_file(pack), idx = read_file(fs::path(pack).replace_extension("idx"));
  seed(out, "pack-v2", 0, u32le(static_cast<std::uint32_t>(idx.size())) + idx + pack_bytes);
  const std::string v1 = index_v1(idx);
  seed(out, "pack-v1", 0, u32le(static_cast<std::uint32_t>(v1.size())) + v1 + pack_bytes);
  seed(out, "index-v2", 2, idx);
  seed(out, "index-v1", 2, v1);

  seed(out, "loose-blob", 1, deflate_text(std::string("blob 5\0hello", 12)));
  seed(out, "loose-commit", 1, deflate_text("commit 12" + std::string(1, '\0') + "tree x\n\nmsg\n"));
  std::string big = "blob 3000" + std::string(1, '\0');
  for (int i = 0; i < 3000; ++i) big += static_cast<char>('a' + (i * 7) % 26);
  seed(out, "loose-big", 1, deflate_text(big));
  fs::remove_all(work);
  return 0;
}
