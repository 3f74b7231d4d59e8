#include "pack_objects.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "base/file.hpp"
#include "pack_index_layout.hpp"

namespace varno::git::detail {

namespace {

namespace fs = std::filesystem;

// Larger objects are not kept: one of them would push out a thousand trees.
constexpr std::size_t kLargestKept = std::size_t{1} << 20;
// Objects larger than this are left to the library, which reads them in
// pieces where it can.
constexpr std::uint64_t kLargestRead = std::uint64_t{1} << 30;
// A chain of reference deltas can name itself; offset deltas always point
// back, so only a damaged pack comes near this.
constexpr std::size_t kMaxChain = 100000;

constexpr std::size_t kIdSize = Oid::kSize;
constexpr std::size_t kPackHeader = PackIndexLayout::kPackHeadBytes;

// A whole regular file mapped for reading; none for anything else.
struct Mapping {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data != nullptr) ::munmap(const_cast<std::uint8_t*>(data), size);
  }

  bool map(const fs::path& path) {
    // Non-blocking, so that a FIFO planted under a pack's name is seen for
    // what it is instead of waited on.
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapped == MAP_FAILED) return false;
    data = static_cast<const std::uint8_t*>(mapped);
    size = static_cast<std::size_t>(st.st_size);
    return true;
  }
};

// The variable-length size of an entry header or a delta: seven bits a byte,
// least significant first. False when it runs past `end` or past 64 bits.
bool read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value, unsigned shift,
                 std::uint8_t first) {
  std::uint8_t c = first;
  while (c & 0x80) {
    if (p == end || shift > 63 - 7) return false;
    c = *p++;
    value |= std::uint64_t{c & 0x7fu} << shift;
    shift += 7;
  }
  return true;
}

bool read_delta_size(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) {
  if (p == end) return false;
  const std::uint8_t first = *p++;
  value = first & 0x7fu;
  return read_varint(p, end, value, 7, first);
}

std::shared_ptr<char[]> allocate(std::uint64_t size) {
  return std::make_shared_for_overwrite<char[]>(static_cast<std::size_t>(size));
}

// `delta` applied to `base`: git's copy and insert instructions, every size
// and range checked. False for anything the library would refuse.
bool apply_delta(const PackedObject& base, const std::uint8_t* p, const std::uint8_t* end, PackedObject& out) {
  std::uint64_t base_size = 0, result_size = 0;
  if (!read_delta_size(p, end, base_size) || !read_delta_size(p, end, result_size)) return false;
  if (base_size != base.size || result_size > kLargestRead) return false;
  std::shared_ptr<char[]> result = allocate(result_size);
  char* w = result.get();
  std::uint64_t left = result_size;
  const char* from = base.data.get();
  while (p != end) {
    const std::uint8_t op = *p++;
    if (op & 0x80) {
      std::uint64_t offset = 0, length = 0;
      for (unsigned i = 0; i < 4; ++i) {
        if (!(op & (1u << i))) continue;
        if (p == end) return false;
        offset |= std::uint64_t{*p++} << (8 * i);
      }
      for (unsigned i = 0; i < 3; ++i) {
        if (!(op & (0x10u << i))) continue;
        if (p == end) return false;
        length |= std::uint64_t{*p++} << (8 * i);
      }
      if (length == 0) length = 0x10000;
      if (offset > base.size || length > base.size - offset || length > left) return false;
      std::memcpy(w, from + offset, static_cast<std::size_t>(length));
      w += length;
      left -= length;
    } else if (op != 0) {
      if (op > static_cast<std::size_t>(end - p) || op > left) return false;
      std::memcpy(w, p, op);
      p += op;
      w += op;
      left -= op;
    } else {
      return false;  // reserved
    }
  }
  if (left != 0) return false;
  out.type = base.type;
  out.data = std::move(result);
  out.size = static_cast<std::size_t>(result_size);
  return true;
}

}  // namespace

// One zlib stream, reset for every entry rather than set up again.
struct PackObjects::Inflater {
  z_stream stream{};
  bool ready = false;

  Inflater() { ready = inflateInit(&stream) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }

  // Exactly `size` bytes from the zlib stream at `p`, which must end there.
  bool inflate_exact(const std::uint8_t* p, const std::uint8_t* end, char* out, std::uint64_t size) {
    if (!ready || inflateReset(&stream) != Z_OK) return false;
    char none = 0;
    stream.next_in = const_cast<Bytef*>(p);
    stream.next_out = reinterpret_cast<Bytef*>(size == 0 ? &none : out);
    std::uint64_t in_left = static_cast<std::uint64_t>(end - p);
    std::uint64_t out_left = size;
    for (;;) {
      const auto in_step = static_cast<uInt>(std::min<std::uint64_t>(in_left, std::numeric_limits<uInt>::max()));
      const auto out_step = static_cast<uInt>(std::min<std::uint64_t>(out_left, std::numeric_limits<uInt>::max()));
      stream.avail_in = in_step;
      stream.avail_out = out_step;
      const int rc = inflate(&stream, Z_FINISH);
      in_left -= in_step - stream.avail_in;
      out_left -= out_step - stream.avail_out;
      if (rc == Z_STREAM_END) return out_left == 0;
      if ((rc != Z_OK && rc != Z_BUF_ERROR) || out_left == 0 || in_left == 0) return false;
      if (in_step == stream.avail_in && out_step == stream.avail_out) return false;  // no progress
    }
  }
};

// One pack and its version 2 index, both mapped.
struct PackObjects::Pack {
  Mapping index;
  Mapping data;
  PackIndexLayout layout;

  // The checks the library makes before it reads a pack through an index.
  bool open(const fs::path& index_path, const fs::path& pack_path) {
    if (!index.map(index_path)) return false;
    auto parsed = PackIndexLayout::parse({index.data, std::min(index.size, PackIndexLayout::kHeadBytes)}, index.size);
    if (!parsed) return false;  // version 1 left to the library
    layout = *parsed;
    if (!data.map(pack_path)) return false;
    return layout.describes({data.data, std::min(data.size, PackIndexLayout::kPackHeadBytes)}, data.size,
                            data.data + data.size - std::min(data.size, kIdSize),
                            index.data + layout.pack_checksum_at());
  }

  std::optional<std::uint64_t> find(const Oid& id) const {
    // The index's bytes in place: the layout asks only for those inside it.
    const auto in_index = [this](std::uint64_t at, std::size_t, std::uint8_t*) { return index.data + at; };
    const auto position = layout.position_of(in_index, id);
    if (!position) return std::nullopt;
    return layout.entry_offset(in_index, *position, data.size);
  }

  const std::uint8_t* end() const { return data.data + data.size - kIdSize; }
};

PackObjects::PackObjects(const std::vector<fs::path>& object_dirs, std::size_t kept_bytes)
    : inflater_(std::make_unique<Inflater>()), kept_limit_(kept_bytes) {
  for (const fs::path& objects : object_dirs) {
    const fs::path dir = objects / "pack";
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), &::closedir);
    if (!stream) continue;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream.get())) {
      const std::string_view name = entry->d_name;
      if (name.size() > 4 && name.ends_with(".idx")) names.emplace_back(name.substr(0, name.size() - 4));
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      auto pack = std::make_unique<Pack>();
      if (pack->open(dir / (name + ".idx"), dir / (name + ".pack"))) packs_.push_back(std::move(pack));
    }
  }
}

PackObjects::~PackObjects() = default;

std::optional<PackedObject> PackObjects::read(const Oid& id) {
  const auto n = static_cast<std::uint32_t>(packs_.size());
  for (std::uint32_t k = 0; k < n; ++k) {
    // The pack of the last object first: neighbours in history share one.
    const std::uint32_t i = k == 0 ? last_pack_ : (k <= last_pack_ ? k - 1 : k);
    if (auto offset = packs_[i]->find(id)) {
      last_pack_ = i;
      return resolve(i, *offset);
    }
  }
  return std::nullopt;
}

std::optional<PackedObject> PackObjects::find_known(const Key& key) {
  auto it = known_.find(key);
  if (it == known_.end()) return std::nullopt;
  Known& known = it->second;
  std::shared_ptr<const char[]> data = known.data.lock();
  if (!data) {
    known_.erase(it);
    return std::nullopt;
  }
  if (known.kept) kept_.splice(kept_.begin(), kept_, known.at);
  return PackedObject{known.type, std::move(data), known.size};
}

void PackObjects::remember(const Key& key, const PackedObject& object) {
  if (known_.size() >= sweep_at_) {
    std::erase_if(known_, [](const auto& entry) { return entry.second.data.expired(); });
    sweep_at_ = 2 * known_.size() + 4096;
  }
  auto [it, added] = known_.try_emplace(key);
  if (!added) return;
  Known& known = it->second;
  known.data = object.data;
  known.size = object.size;
  known.type = object.type;
  if (object.size > kLargestKept) return;
  kept_.emplace_front(key, object.data);
  known.kept = true;
  known.at = kept_.begin();
  kept_bytes_ += object.size;
  while (kept_bytes_ > kept_limit_) {
    auto& [last_key, last_data] = kept_.back();
    Known& last = known_.at(last_key);
    kept_bytes_ -= last.size;
    last.kept = false;
    kept_.pop_back();
  }
}

std::optional<PackedObject> PackObjects::resolve(std::uint32_t pack_number, std::uint64_t offset) {
  const Pack& pack = *packs_[pack_number];
  const std::uint8_t* const begin = pack.data.data;
  const std::uint8_t* const end = pack.end();
  // The deltas between the entry and the nearest base at hand, innermost last.
  struct Step {
    std::uint64_t offset;
    const std::uint8_t* data;
    std::uint64_t size;
  };
  std::vector<Step> steps;
  PackedObject object;
  std::uint64_t at = offset;
  for (;;) {
    if (steps.size() > kMaxChain) return std::nullopt;
    if (auto known = find_known({pack_number, at})) {
      object = std::move(*known);
      break;
    }
    const std::uint8_t* p = begin + at;
    const std::uint8_t first = *p++;
    const unsigned type = (first >> 4) & 7u;
    std::uint64_t size = first & 15u;
    if (!read_varint(p, end, size, 4, first)) return std::nullopt;
    if (type >= GIT_OBJECT_COMMIT && type <= GIT_OBJECT_TAG) {
      if (size > kLargestRead) return std::nullopt;
      std::shared_ptr<char[]> bytes = allocate(size);
      if (!inflater_->inflate_exact(p, end, bytes.get(), size)) return std::nullopt;
      object = PackedObject{static_cast<git_object_t>(type), std::move(bytes), static_cast<std::size_t>(size)};
      remember({pack_number, at}, object);
      break;
    }
    std::uint64_t base_at = 0;
    if (type == GIT_OBJECT_OFS_DELTA) {
      if (p == end) return std::nullopt;
      std::uint8_t c = *p++;
      std::uint64_t back = c & 0x7fu;
      while (c & 0x80) {
        if (p == end || back > (std::numeric_limits<std::uint64_t>::max() >> 7) - 1) return std::nullopt;
        c = *p++;
        back = ((back + 1) << 7) | (c & 0x7fu);
      }
      if (back == 0 || back > at - kPackHeader) return std::nullopt;
      base_at = at - back;
    } else if (type == GIT_OBJECT_REF_DELTA) {
      if (static_cast<std::size_t>(end - p) < kIdSize) return std::nullopt;
      Oid base;
      std::memcpy(base.bytes.data(), p, kIdSize);
      p += kIdSize;
      auto found = pack.find(base);
      if (!found) return std::nullopt;
      base_at = *found;
    } else {
      return std::nullopt;
    }
    if (size > kLargestRead) return std::nullopt;
    steps.push_back(Step{at, p, size});
    at = base_at;
  }
  while (!steps.empty()) {
    const Step step = steps.back();
    steps.pop_back();
    delta_.resize(static_cast<std::size_t>(step.size));
    if (!inflater_->inflate_exact(step.data, end, delta_.data(), step.size)) return std::nullopt;
    const auto* d = reinterpret_cast<const std::uint8_t*>(delta_.data());
    PackedObject result;
    if (!apply_delta(object, d, d + delta_.size(), result)) return std::nullopt;
    object = std::move(result);
    remember({pack_number, step.offset}, object);
  }
  return object;
}

}  // namespace varno::git::detail
