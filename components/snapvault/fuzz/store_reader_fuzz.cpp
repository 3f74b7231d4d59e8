// Fuzz target over the store's readers of foreign files: pack indexes, packs
// (whole objects and both delta kinds) and loose object files.
//
// Input: one selector byte, then
//   0: u32 little-endian length L, L bytes of a ".idx", the rest a ".pack":
//      the reader opens the directory and reads every object and raw range;
//   1: a loose object file, read whole and streamed;
//   2: an index alone, parsed in place and searched.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "snapvault/objects/loose.hpp"
#include "snapvault/objects/pack_reader.hpp"

namespace {

namespace fs = std::filesystem;
using namespace snapvault;

// A scratch directory of this process, removed at exit.
struct Scratch {
  fs::path dir;
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

const fs::path& scratch() {
  static const Scratch made{[] {
    std::string tmpl = "/dev/shm/snapvault-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      tmpl = (fs::temp_directory_path() / "snapvault-fuzz-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    }
    return fs::path(tmpl);
  }()};
  return made.dir;
}

void write_all(const fs::path& p, const std::uint8_t* data, std::size_t size) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

void read_pack(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  std::uint32_t index_len;
  std::memcpy(&index_len, data, 4);
  data += 4;
  size -= 4;
  if (index_len > size) index_len = static_cast<std::uint32_t>(size);
  const fs::path dir = scratch() / "pack";
  fs::create_directories(dir);
  const std::string stem = "pack-" + std::string(40, '0');
  write_all(dir / (stem + ".idx"), data, index_len);
  write_all(dir / (stem + ".pack"), data + index_len, size - index_len);

  PackReader reader(dir);
  reader.open();
  if (reader.slot_count() == 0) return;
  MappedPackCache cache;
  std::vector<std::uint8_t> out;
  const std::uint32_t count = reader.slot(0).index().count();
  for (std::uint32_t i = 0; i < count && i < 256; ++i) {
    PackSlot& slot = reader.slot(0);
    const Oid id = slot.index().id(i);
    if (auto file = slot.open_data()) {
      (void)pack::pread::read_entry_header(slot, *file, i, reader.header_buf());
      (void)slot.raw_entry_range(*file, i);
    }
    (void)reader.lookup(id, out, cache);
  }
}

void read_loose(const std::uint8_t* data, std::size_t size) {
  const fs::path objects = scratch() / "objects";
  const Oid id = *Oid::from_hex(std::string(40, 'a'));
  const fs::path path = snapshot::objects::loose::object_path(objects, id);
  fs::create_directories(path.parent_path());
  write_all(path, data, size);
  static LooseInflateState state;
  (void)snapshot::objects::loose::read_whole(objects, id, state);
  auto opened = LooseObjectStream::open(objects, id);
  if (!opened) return;
  std::uint8_t buf[4096];
  std::uint64_t total = 0;
  for (;;) {
    auto n = opened->stream.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    total += *n;
    if (total > (std::uint64_t{1} << 30)) std::abort();  // inflation must end
  }
}

void read_index(const std::uint8_t* data, std::size_t size) {
  auto index = pack::PackIndex::parse(std::span(data, size));
  if (!index) return;
  for (std::uint32_t i = 0; i < index->count() && i < 4096; ++i) {
    (void)index->offset(i);
    (void)index->crc32(i);
    if (index->find(index->id(i)) != i) {
      // Unsorted ids may hide an entry from the search; only safety matters.
    }
  }
  (void)index->pack_checksum();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0: read_pack(data + 1, size - 1); break;
    case 1: read_loose(data + 1, size - 1); break;
    case 2: read_index(data + 1, size - 1); break;
  }
  return 0;
}
