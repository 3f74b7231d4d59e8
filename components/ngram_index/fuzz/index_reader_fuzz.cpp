// Fuzz target over the disk index reader: opens an index directory made of
// the input (index.bin and postings.bin) and reads everything it offers,
// every posting list included.
//
// Input: u32 little-endian length L, then L bytes of index.bin, then the
// rest as postings.bin.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ngram_index/disk_index.hpp"

namespace {

std::filesystem::path scratch_cache() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = "/dev/shm/varno-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      tmpl = (std::filesystem::temp_directory_path() / "varno-fuzz-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    }
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

void write_all(const std::filesystem::path& p, const std::uint8_t* data, std::size_t size) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

void exercise(const varno::DiskIndex& index) {
  (void)index.hasher().id();
  (void)index.commit_id();
  (void)index.recorded_commit_id();
  (void)index.has_definitions();
  const std::uint32_t count = index.document_count();
  auto docs = index.documents();
  // A crafted file may list paths its hash index cannot find, or keys out
  // of order; only memory safety and termination are checked here.
  while (auto d = docs->next()) (void)index.doc_id_of(d->second);
  for (std::uint32_t i = 0; i <= count && i < 4096; ++i) (void)index.document_path(i);
  const auto keys = index.ngram_keys();
  (void)index.contains_all_ngrams(keys);
  for (auto key : keys) {
    auto list = index.posting_list(key);
    if (!list) continue;
    (void)(*list)->remaining_bound();
    while ((*list)->next()) {
    }
  }
  (void)index.posting_list(0x12345678);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t index_len;
  std::memcpy(&index_len, data, 4);
  data += 4;
  size -= 4;
  if (index_len > size) index_len = static_cast<std::uint32_t>(size);

  varno::CommitSha sha{};
  sha[0] = 0xF0;
  const varno::DiskIndexPath path(scratch_cache(), sha);
  std::filesystem::create_directories(path.index_dir());
  write_all(path.index_bin_path(), data, index_len);
  write_all(path.postings_bin_path(), data + index_len, size - index_len);

  auto index = varno::deserialize_disk_index(path);
  if (index) exercise(**index);
  return 0;
}
