#include "snapvault/objects/pack_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <new>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "snapvault/objects/delta.hpp"

namespace snapvault {
namespace {

constexpr const char* kLogTarget = "snapvault::objects::pack::reader";
constexpr std::size_t kHeaderBufSize = 64;
// Largest piece of a mapped pack handed to zlib at once (its counts are 32-bit).
constexpr std::uint64_t kMaxInflateInput = 1u << 30;

PackReadError integrity(std::string message) {
  PackReadError e{PackReadError::Kind::Integrity};
  e.integrity = std::move(message);
  return e;
}

PackReadError delta_decode(std::string message) {
  PackReadError e{PackReadError::Kind::DeltaDecode};
  e.source = BoxedError::from_text(std::move(message));
  return e;
}

PackReadError out_of_memory() {
  PackReadError e{PackReadError::Kind::Io};
  e.source = BoxedError::from_io(IoError::os(ENOMEM));
  return e;
}

std::uint64_t data_end_of(std::span<const std::uint8_t> pack) {
  return pack.size() >= Oid::kSize ? pack.size() - Oid::kSize : 0;
}

std::span<const std::uint8_t> header_window(std::span<const std::uint8_t> pack, std::uint64_t offset) {
  return pack.subspan(offset, std::min<std::uint64_t>(kHeaderBufSize, data_end_of(pack) - offset));
}

bool file_missing(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

// --- MappedPackCache

std::expected<std::span<const std::uint8_t>, PackReadError> MappedPackCache::get(
    const std::filesystem::path& pack_path) {
  auto found = maps_.find(pack_path.native());
  if (found == maps_.end()) {
    auto mapped = io::MappedFile::open(pack_path);
    if (!mapped) {
      PackReadError e{PackReadError::Kind::PackOpen};
      e.path = pack_path;
      e.source = BoxedError::from_io(mapped.error());
      return std::unexpected(std::move(e));
    }
    found = maps_.emplace(pack_path.native(), std::move(*mapped)).first;
  }
  return found->second.bytes();
}

void MappedPackCache::clear() {
  bases_.clear();
  lru_.clear();
  base_bytes_ = 0;
  maps_.clear();
}

const MappedPackCache::Base* MappedPackCache::find_base(std::span<const std::uint8_t> pack, std::uint64_t offset) {
  auto found = bases_.find(Key{pack.data(), offset});
  if (found == bases_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, found->second);
  return &found->second->base;
}

void MappedPackCache::keep_base(std::span<const std::uint8_t> pack, std::uint64_t offset, ObjectKind kind,
                                std::span<const std::uint8_t> bytes) {
  const Key key{pack.data(), offset};
  if (bytes.size() > base_budget_ / 4 || bases_.contains(key)) return;
  while (!lru_.empty() && base_bytes_ + bytes.size() > base_budget_) {
    base_bytes_ -= lru_.back().base.bytes.size();
    bases_.erase(lru_.back().key);
    lru_.pop_back();
  }
  lru_.push_front(Kept{key, Base{kind, std::vector<std::uint8_t>(bytes.begin(), bytes.end())}});
  bases_.emplace(key, lru_.begin());
  base_bytes_ += bytes.size();
}

// --- delta bases

DeltaBase delta_base_in_pack(const pack::PackIndex& index, std::span<const std::uint8_t> pack_data,
                             const Oid& base_id, std::vector<std::uint8_t>& /*out*/) {
  DeltaBase answer;
  const auto position = index.find(base_id);
  if (!position) return answer;
  const std::uint64_t offset = index.offset(*position);
  if (offset >= data_end_of(pack_data)) return answer;
  auto header = pack::parse_entry_header(header_window(pack_data, offset), offset);
  if (!header) return answer;
  answer.where = DeltaBase::Where::InPack;
  answer.header = *header;
  return answer;
}

DeltaBase delta_base_in_pack_or_object(const KnownObject& known, const pack::PackIndex& index,
                                       std::span<const std::uint8_t> pack_data, const Oid& base_id,
                                       std::vector<std::uint8_t>& out) {
  if (known.id == base_id) {
    out.assign(known.bytes.begin(), known.bytes.end());
    DeltaBase answer;
    answer.where = DeltaBase::Where::Object;
    answer.kind = known.kind;
    answer.size = known.bytes.size();
    return answer;
  }
  return delta_base_in_pack(index, pack_data, base_id, out);
}

// --- PackReader

struct PackReader::Inflater {
  z_stream z{};
  Inflater() {
    if (inflateInit2(&z, 15) != Z_OK) base::panic("zlib inflate initialisation failed");
  }
  ~Inflater() { inflateEnd(&z); }

  // Inflates one zlib stream into `out`, which grows with the bytes produced
  // up to `declared`. `next_input(consumed)` gives the compressed bytes from
  // that point on (empty at the end of the data).
  template <typename Input>
  std::expected<void, PackReadError> run(std::uint64_t declared, std::vector<std::uint8_t>& out, Input&& next_input) {
    inflateReset(&z);
    out.clear();
    std::uint64_t consumed = 0;
    std::size_t produced = 0;
    std::uint8_t sink = 0;
    for (;;) {
      auto input = next_input(consumed);
      if (!input) return std::unexpected(std::move(input.error()));
      if (input->empty()) return std::unexpected(integrity("unexpected EOF during pack entry inflation"));
      if (produced == out.size() && out.size() < declared) {
        const std::uint64_t grown =
            std::max<std::uint64_t>(out.size() * 2, 4 * std::min<std::uint64_t>(input->size(), kReadBufferSize));
        out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(declared, grown)));
      }
      const std::size_t room = std::min<std::size_t>(out.size() - produced, UINT_MAX);
      z.next_in = const_cast<Bytef*>(input->data());
      z.avail_in = static_cast<uInt>(input->size());
      z.next_out = room > 0 ? out.data() + produced : &sink;
      z.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&z, Z_NO_FLUSH);
      const std::size_t used = input->size() - z.avail_in;
      const std::size_t made = room - z.avail_out;
      consumed += used;
      produced += made;
      if (rc == Z_STREAM_END) {
        out.resize(produced);
        if (produced == declared) return {};
        return std::unexpected(integrity(fmt::format("inflate produced {} bytes, expected {}", produced, declared)));
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        PackReadError e{PackReadError::Kind::Inflate};
        e.source = BoxedError::from_text(z.msg != nullptr ? z.msg : fmt::format("zlib status {}", rc));
        return std::unexpected(std::move(e));
      }
      if (used == 0 && made == 0) return std::unexpected(integrity("inflate stalled (zero progress)"));
    }
  }
};

PackReader::PackReader(std::filesystem::path pack_dir)
    : pack_dir_(std::move(pack_dir)),
      header_buf_(kHeaderBufSize),
      read_buf_(kReadBufferSize),
      inflater_(std::make_unique<Inflater>()) {}

PackReader::PackReader(PackReader&&) noexcept = default;
PackReader& PackReader::operator=(PackReader&&) noexcept = default;
PackReader::~PackReader() = default;

void PackReader::open() {
  struct Found {
    std::string stem;
    std::filesystem::path index_path, pack_path;
  };
  std::vector<Found> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(pack_dir_, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      LOG_WARN(kLogTarget, fmt::format("Failed to read pack directory {}: {}", pack_dir_.string(),
                                       base::os_error_text(ec.value())));
    }
    slots_.clear();
    slot_names_.clear();
    return;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto stem = pack::index_file_stem(it->path().filename());
    if (!stem) continue;
    std::filesystem::path pack_path = pack_dir_ / (*stem + ".pack");
    struct stat st {};
    if (::stat(pack_path.c_str(), &st) != 0) {
      LOG_DEBUG(kLogTarget, fmt::format("Skipping index without matching pack: {}", it->path().string()));
      continue;
    }
    found.push_back({std::move(*stem), it->path(), std::move(pack_path)});
  }

  std::map<std::string, PackSlot> previous;
  for (std::size_t i = 0; i < slots_.size(); ++i) previous.emplace(slot_names_[i], std::move(slots_[i]));
  slots_.clear();
  slot_names_.clear();
  for (auto& pack : found) {
    if (auto kept = previous.find(pack.stem); kept != previous.end()) {
      slots_.push_back(std::move(kept->second));
      previous.erase(kept);
      slot_names_.push_back(std::move(pack.stem));
      continue;
    }
    auto slot = PackSlot::create(pack.index_path, pack.pack_path);
    if (!slot) {
      LOG_WARN(kLogTarget, fmt::format("Failed to load pack {}: {}", pack.pack_path.string(), slot.error().message()));
      continue;
    }
    slots_.push_back(std::move(*slot));
    slot_names_.push_back(std::move(pack.stem));
  }
}

bool PackReader::contains(const Oid& id) const {
  return std::any_of(slots_.begin(), slots_.end(), [&](const PackSlot& s) { return s.index().find(id).has_value(); });
}

std::size_t PackReader::open_data_files() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const PackSlot& s) { return s.holds_data_file(); }));
}

std::expected<std::size_t, PackReadError> PackReader::load_pack(const std::filesystem::path& index_path,
                                                                const std::filesystem::path& pack_path) {
  auto slot = PackSlot::create(index_path, pack_path);
  if (!slot) return std::unexpected(std::move(slot.error()));
  slots_.push_back(std::move(*slot));
  slot_names_.push_back(index_path.stem().string());
  return slots_.size() - 1;
}

std::expected<SharedFile, PackReadError> PackReader::open_data_closing_all(std::size_t slot) {
  if (!slots_[slot].holds_data_file() && open_data_files() >= max_open_data_files_) {
    for (auto& s : slots_) s.release_data();
  }
  return slots_[slot].open_data();
}

std::expected<std::optional<ObjectKind>, PackReadError> PackReader::lookup(const Oid& id,
                                                                           std::vector<std::uint8_t>& out,
                                                                           MappedPackCache& cache) {
  auto first = read_entry(id, out, cache, 0);
  if (first) return first;
  const PackReadError& e = first.error();
  const bool vanished = (e.kind == PackReadError::Kind::PackOpen || e.kind == PackReadError::Kind::DataOpen) &&
                        file_missing(e.path);
  if (!vanished) return first;
  open();
  return read_entry(id, out, cache, 0);
}

std::expected<std::optional<ObjectKind>, PackReadError> PackReader::read_entry(const Oid& id,
                                                                               std::vector<std::uint8_t>& out,
                                                                               MappedPackCache& cache,
                                                                               std::uint32_t depth) {
  if (depth > kMaxDepth) {
    PackReadError e{PackReadError::Kind::DeltaChainTooDeep};
    e.oid = id;
    e.depth = depth;
    return std::unexpected(std::move(e));
  }
  std::size_t hit = 0;
  std::optional<std::uint32_t> position;
  for (; hit < slots_.size(); ++hit) {
    if ((position = slots_[hit].index().find(id))) break;
  }
  if (!position) return std::nullopt;
  if (depth == 0 && hit != 0) {
    std::swap(slots_[0], slots_[hit]);
    std::swap(slot_names_[0], slot_names_[hit]);
    hit = 0;
  }
  try {
    return read_in_slot(hit, *position, id, out, cache, depth);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(out_of_memory());
  }
}

std::expected<std::optional<ObjectKind>, PackReadError> PackReader::read_in_slot(
    std::size_t slot_index, std::uint32_t position, const Oid& id, std::vector<std::uint8_t>& out,
    MappedPackCache& cache, std::uint32_t depth) {
  if (!slots_[slot_index].holds_data_file() && open_data_files() >= max_open_data_files_) {
    for (std::size_t i = slots_.size(); i-- > 0;) {
      if (slots_[i].holds_data_file()) {
        slots_[i].release_data();
        break;
      }
    }
  }
  PackSlot& slot = slots_[slot_index];
  auto file = slot.open_data();
  if (!file) return std::unexpected(std::move(file.error()));
  auto header = pack::pread::read_entry_header(slot, *file, position, header_buf_);
  if (!header) return std::unexpected(PackReadError::from(std::move(header.error())));
  std::expected<ObjectKind, PackReadError> kind =
      header->is_delta() ? read_delta(slot_index, *header, id, out, cache, depth) : read_whole(*file, *header, out);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return *kind;
}

std::expected<ObjectKind, PackReadError> PackReader::read_whole(const SharedFile& file,
                                                                const pack::PackEntryHeader& header,
                                                                std::vector<std::uint8_t>& out) {
  const std::uint64_t start = header.data_start();
  auto done = inflater_->run(header.size, out, [&](std::uint64_t consumed)
                                                   -> std::expected<std::span<const std::uint8_t>, PackReadError> {
    auto n = pack::pread::read_at(file->fd(), read_buf_, start + consumed);
    if (!n) {
      PackReadError e{PackReadError::Kind::Io};
      e.source = BoxedError::from_io(n.error());
      return std::unexpected(std::move(e));
    }
    return std::span<const std::uint8_t>(read_buf_.data(), *n);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return *header.object_kind();
}

std::expected<ObjectKind, PackReadError> PackReader::read_delta(std::size_t slot_index,
                                                                const pack::PackEntryHeader& top, const Oid& id,
                                                                std::vector<std::uint8_t>& out,
                                                                MappedPackCache& cache, std::uint32_t depth) {
  auto mapped = cache.get(slots_[slot_index].pack_path());
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  const std::span<const std::uint8_t> data = *mapped;
  const std::uint64_t data_end = data_end_of(data);

  // Inflates the entry of `header` from the map; failures are decoding errors.
  auto inflate_entry = [&](const pack::PackEntryHeader& header,
                           std::vector<std::uint8_t>& into) -> std::expected<void, PackReadError> {
    const std::uint64_t start = header.data_start();
    auto done = inflater_->run(header.size, into, [&](std::uint64_t consumed)
                                                      -> std::expected<std::span<const std::uint8_t>, PackReadError> {
      const std::uint64_t at = start + consumed;
      if (at < start || at >= data_end) return std::span<const std::uint8_t>();
      return data.subspan(at, std::min(data_end - at, kMaxInflateInput));
    });
    if (!done) return std::unexpected(delta_decode(done.error().message()));
    return {};
  };

  std::optional<Oid> known_id;
  ObjectKind known_kind = ObjectKind::Blob;
  std::vector<std::uint8_t> known_bytes;
  std::vector<pack::PackEntryHeader> chain;
  std::vector<std::uint8_t>& base = delta_base_buf_;
  for (;;) {
    chain.clear();
    pack::PackEntryHeader current = top;
    std::optional<ObjectKind> base_kind;
    std::optional<Oid> missing;
    while (!base_kind && !missing) {
      if (!current.is_delta()) {
        if (auto inflated = inflate_entry(current, base); !inflated) return std::unexpected(inflated.error());
        base_kind = current.object_kind();
        cache.keep_base(data, current.offset, *base_kind, base);
        break;
      }
      chain.push_back(current);
      // A base inside this pack is one level deeper, as a base read through
      // `read_entry` would be.
      const auto level = static_cast<std::uint32_t>(depth + chain.size());
      auto too_deep = [&] {
        PackReadError e{PackReadError::Kind::DeltaChainTooDeep};
        e.oid = id;
        e.depth = level;
        return std::unexpected(std::move(e));
      };
      if (current.kind == pack::PackEntryHeader::Kind::OffsetDelta) {
        if (current.base_distance == 0 || current.base_distance > current.offset) {
          return std::unexpected(delta_decode(fmt::format("offset delta at {} names a base {} bytes back",
                                                          current.offset, current.base_distance)));
        }
        if (level > kMaxDepth) return too_deep();
        const std::uint64_t base_offset = current.offset - current.base_distance;
        if (base_offset >= data_end) {
          return std::unexpected(delta_decode(fmt::format("delta base offset {} lies past the pack data", base_offset)));
        }
        if (const auto* kept = cache.find_base(data, base_offset)) {
          base.assign(kept->bytes.begin(), kept->bytes.end());
          base_kind = kept->kind;
          break;
        }
        auto header = pack::parse_entry_header(header_window(data, base_offset), base_offset);
        if (!header) return std::unexpected(delta_decode(header.error().message()));
        current = *header;
        continue;
      }
      const pack::PackIndex& index = slots_[slot_index].index();
      const DeltaBase found =
          known_id ? delta_base_in_pack_or_object(KnownObject{*known_id, known_kind, known_bytes}, index, data,
                                                  current.base_id, base)
                   : delta_base_in_pack(index, data, current.base_id, base);
      switch (found.where) {
        case DeltaBase::Where::InPack:
          if (level > kMaxDepth) return too_deep();
          if (const auto* kept = cache.find_base(data, found.header.offset)) {
            base.assign(kept->bytes.begin(), kept->bytes.end());
            base_kind = kept->kind;
            break;
          }
          current = found.header;
          break;
        case DeltaBase::Where::Object: base_kind = found.kind; break;
        case DeltaBase::Where::Unavailable: missing = current.base_id; break;
      }
    }
    if (missing) {
      auto not_found = [&] {
        PackReadError e{PackReadError::Kind::DeltaBaseNotFound};
        e.oid = *missing;
        e.original_id = id;
        return std::unexpected(std::move(e));
      };
      if (known_id) return not_found();
      auto fetched = read_entry(*missing, known_bytes, cache, static_cast<std::uint32_t>(depth + chain.size()));
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      if (!*fetched) return not_found();
      known_id = *missing;
      known_kind = **fetched;
      continue;
    }
    for (auto delta = chain.rbegin(); delta != chain.rend(); ++delta) {
      if (auto inflated = inflate_entry(*delta, delta_data_buf_); !inflated) return std::unexpected(inflated.error());
      if (auto applied = pack::delta::apply(base, delta_data_buf_, delta_result_buf_); !applied) {
        PackReadError e{PackReadError::Kind::DeltaDecode};
        e.source = std::move(applied.error());
        return std::unexpected(std::move(e));
      }
      std::swap(base, delta_result_buf_);
      // Every object of the chain below the one asked for is some delta's base.
      if (delta + 1 != chain.rend()) cache.keep_base(data, delta->offset, *base_kind, base);
    }
    std::swap(out, base);
    return *base_kind;
  }
}

// --- registry

namespace pack::reader {

void load_pack_dir(std::vector<ExternalSource>& sources, const std::filesystem::path& objects_dir,
                   std::uint64_t interval_secs) {
  PackReader reader(objects_dir / "pack");
  reader.open();
  sources.push_back(ExternalSource{objects_dir, std::move(reader),
                                   std::chrono::seconds(static_cast<std::int64_t>(
                                       std::min<std::uint64_t>(interval_secs, INT64_MAX / 1000000000))),
                                   std::chrono::steady_clock::now()});
}

}  // namespace pack::reader

namespace snapshot {
namespace {

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto next = [](std::filesystem::path::const_iterator& it, const std::filesystem::path::const_iterator& end) {
    while (it != end && it->empty()) ++it;
  };
  auto ia = a.begin(), ib = b.begin();
  for (;;) {
    next(ia, a.end());
    next(ib, b.end());
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace

void match_path_records(std::vector<ExternalSource>& sources, const std::filesystem::path& objects_dir) {
  for (auto& source : sources) {
    if (source.objects_dir.native() == objects_dir.native() || same_components(source.objects_dir, objects_dir)) {
      source.next_refresh = std::chrono::steady_clock::now();
      return;
    }
  }
}

}  // namespace snapshot
}  // namespace snapvault
