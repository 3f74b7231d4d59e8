#include "git_access/delta_bases.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "git_access/history_repository.hpp"
#include "pack_index_layout.hpp"
#include "planted_files.hpp"

namespace varno::git {

namespace fs = std::filesystem;

namespace {

// A chain deeper than git ever writes is damage (or a loop).
constexpr int kMaxChain = 10000;
constexpr std::size_t kLongestEntryHeader = 32;

// Fills `out` from `offset`; false when the file fails or ends first.
bool read_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* at = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, at, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A regular file opened for reading, and its size; none for anything else
// (a FIFO opened without O_NONBLOCK would wait for a writer).
base::UniqueFd open_regular(const fs::path& path, std::uint64_t& size) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Read by positioned reads rather than mapped: the object lives as long as
// a build, beside readers whose memory the build bounds, and asks of each
// index only the few ids of a binary search.
struct DeltaBases::Pack {
  base::UniqueFd index;
  base::UniqueFd data;
  std::uint64_t data_size = 0;
  detail::PackIndexLayout layout;
};

DeltaBases::DeltaBases() = default;
DeltaBases::~DeltaBases() = default;
DeltaBases::DeltaBases(DeltaBases&&) noexcept = default;
DeltaBases& DeltaBases::operator=(DeltaBases&&) noexcept = default;
std::size_t DeltaBases::pack_count() const { return packs_.size(); }

DeltaBases DeltaBases::open(git_repository& repository) { return open_objects_dir(objects_dir_of(repository)); }

DeltaBases DeltaBases::open_objects_dir(const fs::path& objects) {
  DeltaBases out;
  // The object directories libgit2 reads: an alternates list that cannot be
  // read leaves the repository's own (the build's reads then fail as they
  // would have).
  auto listed = detail::object_directories(objects);
  const std::vector<fs::path> dirs = listed ? std::move(*listed) : std::vector<fs::path>{objects};
  for (const fs::path& dir : dirs) {
    std::unique_ptr<DIR, DirCloser> listing(::opendir((dir / "pack").c_str()));
    if (!listing) continue;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (name.starts_with("pack-") && name.ends_with(".idx")) names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      Pack pack;
      if (open_pack(dir / "pack" / name, pack)) out.packs_.push_back(std::move(pack));
    }
  }
  return out;
}

bool DeltaBases::open_pack(const fs::path& idx, Pack& out) {
  std::uint64_t index_size = 0;
  out.index = open_regular(idx, index_size);
  fs::path data = idx;
  data.replace_extension("pack");
  out.data = open_regular(data, out.data_size);
  if (!out.index || !out.data) return false;
  unsigned char head[detail::PackIndexLayout::kHeadBytes];
  if (!read_at(out.index.get(), 0, head, sizeof head)) return false;
  auto layout = detail::PackIndexLayout::parse(head, index_size);
  if (!layout) return false;
  // The same pack as the library would take it to be: a pack that is not
  // the one indexed tells nothing of the chains the library reads.
  unsigned char pack_head[detail::PackIndexLayout::kPackHeadBytes];
  unsigned char pack_checksum[Oid::kSize], recorded[Oid::kSize];
  if (out.data_size < sizeof pack_head + sizeof pack_checksum ||
      !read_at(out.data.get(), 0, pack_head, sizeof pack_head) ||
      !read_at(out.data.get(), out.data_size - sizeof pack_checksum, pack_checksum, sizeof pack_checksum) ||
      !read_at(out.index.get(), layout->pack_checksum_at(), recorded, sizeof recorded))
    return false;
  if (!layout->describes(pack_head, out.data_size, pack_checksum, recorded)) return false;
  out.layout = *layout;
  return true;
}

std::uint64_t DeltaBases::find(const Pack& pack, const Oid& id) {
  const auto from_index = [&pack](std::uint64_t at, std::size_t length, std::uint8_t* scratch) -> const std::uint8_t* {
    return read_at(pack.index.get(), at, scratch, length) ? scratch : nullptr;
  };
  const auto position = pack.layout.position_of(from_index, id);
  if (!position) return 0;
  return pack.layout.entry_offset(from_index, *position, pack.data_size).value_or(0);
}

std::uint64_t DeltaBases::root_size(const Oid& id) const {
  for (const Pack& pack : packs_) {
    std::uint64_t offset = find(pack, id);
    if (offset == 0) continue;
    for (int depth = 0; depth < kMaxChain; ++depth) {
      unsigned char head[kLongestEntryHeader];
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, pack.data_size - offset));
      if (!read_at(pack.data.get(), offset, head, length)) return 0;
      // Type in bits 4-6 of the first byte; the size in its low 4 bits and
      // 7 more in each byte that follows while the high bit is set.
      std::size_t at = 0;
      unsigned char c = head[at++];
      const unsigned type = (c >> 4) & 7;
      std::uint64_t size = c & 15;
      for (unsigned shift = 4; c & 0x80; shift += 7) {
        if (at == length || shift > 57) return 0;
        c = head[at++];
        size |= std::uint64_t{c & 0x7fu} << shift;
      }
      if (type >= 1 && type <= 4) return depth == 0 ? 0 : size;
      if (type == 6) {
        // A base at a distance back, in git's offset encoding.
        if (at == length) return 0;
        c = head[at++];
        std::uint64_t back = c & 0x7f;
        while (c & 0x80) {
          if (at == length || back >= (std::uint64_t{1} << 56)) return 0;
          c = head[at++];
          back = ((back + 1) << 7) | (c & 0x7f);
        }
        if (back == 0 || back >= offset) return 0;
        offset -= back;
      } else if (type == 7) {
        if (at + Oid::kSize > length) return 0;
        Oid base;
        std::memcpy(base.bytes.data(), head + at, Oid::kSize);
        offset = find(pack, base);
        if (offset == 0) return 0;
      } else {
        return 0;
      }
    }
    return 0;
  }
  return 0;
}

}  // namespace varno::git
