#include "snapvault/storage/upload_pack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/free_memory.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "ordered_entries.hpp"
#include "snapvault/graph/file_sha256.hpp"
#include "snapvault/objects/loose.hpp"
#include "snapvault/objects/pack_file_name.hpp"
#include "snapvault/objects/pack_writer.hpp"

namespace snapvault {

namespace fs = std::filesystem;

std::string UploadPackError::message() const {
  switch (kind) {
    case Kind::Io: return "pack I/O error: " + detail;
    case Kind::Lookup: return "object lookup failed: " + detail;
    case Kind::Writer: return "pack writer error: " + detail;
    case Kind::InvalidPackName: return "invalid object id in pack filename: " + detail;
  }
  return detail;
}

namespace graph {
namespace {

constexpr const char* kLogTarget = "snapvault::storage::upload_pack";
constexpr std::uint64_t kLargeObject = 64ull << 20;
constexpr std::uint64_t kLoggedMisses = 5;
constexpr std::size_t kEntryThreads = 4;
// Each worker's resolved delta bases: together about the lookup thread's.
constexpr std::size_t kWorkerBaseBytes = 16u << 20;

UploadPackError error_of(UploadPackError::Kind kind, std::string detail) { return {kind, std::move(detail)}; }

// The stored entry of `id` in the first source whose packs hold it as a
// whole blob, ready to be copied unchanged.
std::optional<RawEntryRange> offer_raw(std::vector<ExternalSource>& sources, const Oid& id) {
  for (auto& source : sources) {
    PackReader& reader = source.reader;
    std::optional<std::uint32_t> position;
    std::size_t slot_index = 0;
    for (; slot_index < reader.slot_count(); ++slot_index) {
      if ((position = reader.slot(slot_index).index().find(id))) break;
    }
    if (!position) continue;
    PackSlot& slot = reader.slot(slot_index);
    if (!slot.holds_data_file() && reader.open_data_files() >= PackReader::kMaxOpenDataFiles) {
      for (std::size_t i = reader.slot_count(); i-- > 0;) {
        if (reader.slot(i).holds_data_file()) {
          reader.slot(i).release_data();
          break;
        }
      }
    }
    auto file = slot.open_data();
    if (!file) continue;
    auto header = pack::pread::read_entry_header(slot, *file, *position, reader.header_buf());
    if (!header || header->is_delta() || header->object_kind() != ObjectKind::Blob) continue;
    auto range = slot.raw_entry_range(*file, *position);
    if (!range) {
      LOG_DEBUG(kLogTarget, fmt::format("Closing {} after raw entry setup failed: {}", slot.pack_path().string(),
                                        range.error().message()));
      slot.release_data();
      continue;
    }
    return std::move(*range);
  }
  return std::nullopt;
}

struct Decoded {
  std::optional<ObjectKind> kind;         // found
  std::optional<std::string> read_error;  // the first read failure
};

void decode_from_packs(ShadowRepo& repo, const Oid& id, MappedPackCache& cache, std::vector<std::uint8_t>& out,
                       Decoded& result) {
  for (auto& source : repo.external_sources()) {
    auto found = source.reader.lookup(id, out, cache);
    if (!found) {
      if (!result.read_error) result.read_error = found.error().message();
      else
        LOG_DEBUG(kLogTarget, fmt::format("Ignoring pack read error from {} (earlier source already failed): {}",
                                          source.objects_dir.string(), found.error().message()));
      continue;
    }
    if (*found) {
      result.kind = **found;
      return;
    }
  }
}

// A copy that cannot be read (a damaged loose file in the workspace's
// repository, say) decides nothing: the next source, and then the sources
// due for a rescan (the store's own blob packs among them), may still hold
// the object.
Decoded decode_external(ShadowRepo& repo, const Oid& id, MappedPackCache& cache, std::vector<std::uint8_t>& out) {
  Decoded result;
  decode_from_packs(repo, id, cache, out, result);
  if (result.kind) return result;
  for (auto& source : repo.external_sources()) {
    if (!snapshot::objects::loose::exists(source.objects_dir, id)) continue;
    auto loose = snapshot::objects::loose::read_whole(source.objects_dir, id, repo.loose_inflate_state());
    if (!loose) {
      if (!result.read_error) result.read_error = loose.error().message();
      continue;
    }
    if (!*loose) continue;
    result.kind = (*loose)->kind;
    out = std::move((*loose)->content);
    return result;
  }
  if (repo.refresh_due_sources()) decode_from_packs(repo, id, cache, out, result);
  return result;
}

// Readers over the external sources' packs for each worker of the entry
// queue, opened on the worker's first use, so that deltas are resolved off
// the lookup thread. Any pack holding an id gives the same content; anything
// short of a whole blob (an error, another kind, no pack holding it) is left
// to the lookup thread, which asks every source as before.
class WorkerDecoders {
 public:
  WorkerDecoders(const std::vector<ExternalSource>& sources, std::size_t workers) : workers_(workers) {
    for (const auto& source : sources) pack_dirs_.push_back(source.reader.pack_dir());
  }

  std::optional<ProducedObject> decode(std::size_t worker, const Oid& id) {
    Worker& state = workers_[worker];
    if (!state.opened) {
      for (const auto& dir : pack_dirs_) {
        state.readers.emplace_back(dir);
        state.readers.back().open();
      }
      state.opened = true;
    }
    std::vector<std::uint8_t> out;
    for (auto& reader : state.readers) {
      auto found = reader.lookup(id, out, state.cache);
      if (!found) return std::nullopt;
      if (!*found) continue;
      if (**found != ObjectKind::Blob) return std::nullopt;
      return ProducedObject{ObjectKind::Blob, std::move(out)};
    }
    return std::nullopt;
  }

 private:
  struct Worker {
    bool opened = false;
    std::vector<PackReader> readers;
    MappedPackCache cache{kWorkerBaseBytes};
  };
  std::vector<fs::path> pack_dirs_;
  std::vector<Worker> workers_;
};

bool in_some_pack(const std::vector<ExternalSource>& sources, const Oid& id) {
  for (const auto& source : sources)
    if (source.reader.contains(id)) return true;
  return false;
}

}  // namespace

std::expected<Oid, UploadPackError> upload_pack_id(const fs::path& pack_path) {
  auto id = pack_file_name::parse_id(pack_path);
  if (id) return *id;
  if (id.error().kind() != IoErrorKind::InvalidData)
    return std::unexpected(error_of(UploadPackError::Kind::Io, id.error().message()));
  // The name has its "pack-" prefix; what follows is no id.
  const std::string stem = pack_path.stem().string();
  return std::unexpected(
      error_of(UploadPackError::Kind::InvalidPackName, Oid::parse_hex(std::string_view(stem).substr(5)).error()));
}

std::expected<UploadPackOutcome, UploadPackError> write_upload_pack(ShadowRepo& repo, const fs::path& out_dir,
                                                                    std::unordered_set<Oid, OidHash> ids) {
  UploadPackOutcome outcome;
  UploadPackCounters& n = outcome.counters;
  if (ids.empty()) return outcome;
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return std::unexpected(error_of(UploadPackError::Kind::Io, IoError::os(ec.value()).message()));

  // One re-read of the store's pack directory now; the per-object lookups
  // below then never rescan it on a miss.
  if (auto refreshed = repo.find_object(Oid{}); !refreshed)
    return std::unexpected(error_of(UploadPackError::Kind::Lookup, refreshed.error().message()));

  PackWriter writer(out_dir);
  // Every object is usually written: the checksum then follows the writes.
  if (ids.size() <= UINT32_MAX) writer.expecting_entries(static_cast<std::uint32_t>(ids.size())).with_content_digest();
  const std::size_t threads = std::min<std::size_t>(kEntryThreads, base::rt::available_parallelism() - 1);
  MappedPackCache cache;
  std::vector<std::uint8_t> buffer;
  auto count_missing = [&](const std::string& warning) {
    ++n.missing;
    if (n.missing <= kLoggedMisses) LOG_WARN(kLogTarget, warning);
  };
  // Decodes `id` here, in the set's order; none when it is left out.
  auto decode_here = [&](const Oid& id) -> std::optional<ProducedObject> {
    Decoded decoded = decode_external(repo, id, cache, buffer);
    if (decoded.kind == ObjectKind::Blob) return ProducedObject{ObjectKind::Blob, std::exchange(buffer, {})};
    if (decoded.kind) {
      count_missing(fmt::format("upload pack: object {} not found in ODB (missing #{})", id.hex(), n.missing + 1));
    } else if (decoded.read_error) {
      count_missing(fmt::format("upload pack: failed to read object {} (missing #{}): {}", id.hex(), n.missing + 1,
                                *decoded.read_error));
    } else {
      count_missing(fmt::format("upload pack: object {} not found in ODB (missing #{})", id.hex(), n.missing + 1));
    }
    return std::nullopt;
  };
  auto writer_error = [](const SnapshotError& e) {
    return std::unexpected(error_of(UploadPackError::Kind::Writer, e.message()));
  };
  {
    // Objects are made, hashed and deflated on other threads while this one
    // finds the next; entries keep the set's order.
    WorkerDecoders decoders(repo.external_sources(), threads + 1);
    OrderedEntries entries(writer, threads);
    for (const Oid& id : ids) {
      auto local = repo.find_object_no_refresh(id);
      if (!local) return std::unexpected(error_of(UploadPackError::Kind::Lookup, local.error().message()));
      if (*local) {
        if (auto w = entries.add_object((*local)->kind, std::move((*local)->bytes)); !w) return writer_error(w.error());
        ++n.written;
        continue;
      }
      if (auto raw = offer_raw(repo.external_sources(), id)) {
        if (auto w = entries.add_raw(id, std::move(*raw)); !w) return writer_error(w.error());
        ++n.written;
        ++n.raw_copied;
        continue;
      }
      auto warn_if_large = [id](std::uint64_t size) {
        if (size > kLargeObject)
          LOG_WARN(kLogTarget, fmt::format("upload pack: large decoded object {} ({} MB)", id.hex(), size >> 20));
      };
      Result<void> added;
      if (in_some_pack(repo.external_sources(), id)) {
        // Resolved on a worker; what it cannot resolve is decoded here at its
        // turn (counted as decoded now, taken back if it is left out).
        ++n.written;
        ++n.decoded;
        added = entries.add_produced([&decoders, id](std::size_t worker) { return decoders.decode(worker, id); },
                                     [&, id]() -> Result<std::optional<ProducedObject>> {
                                       auto made = decode_here(id);
                                       if (!made) {
                                         --n.written;
                                         --n.decoded;
                                       }
                                       return made;
                                     },
                                     warn_if_large);
      } else {
        // Loose objects, and rescans that later lookups must see, here and now.
        auto made = decode_here(id);
        if (!made) continue;
        ++n.written;
        ++n.decoded;
        const std::uint64_t size = made->content.size();
        added = entries.add_object(made->kind, std::move(made->content));
        if (added) warn_if_large(size);
      }
      if (!added) return writer_error(added.error());
    }
    if (auto w = entries.finish(); !w) return writer_error(w.error());
  }
  // What the workers held goes back now, once, from this thread.
  cache.clear();
  buffer = {};
  base::release_free_memory();
  LOG_DEBUG(kLogTarget, fmt::format("upload pack: {} written ({} raw-copied, {} decoded), {} missing", n.written,
                                    n.raw_copied, n.decoded, n.missing));
  if (n.missing != 0) {
    LOG_WARN(kLogTarget, fmt::format("upload pack: {} objects missing from ODB (out of {} total). These will be "
                                     "re-materialized on next restart.",
                                     n.missing, ids.size()));
  }
  if (n.written == 0) return outcome;
  auto packs = writer.finish();
  if (!packs) return std::unexpected(error_of(UploadPackError::Kind::Writer, packs.error().message()));
  if (packs->empty())
    return std::unexpected(error_of(UploadPackError::Kind::Io, "PackWriter produced no pack files despite writing objects"));
  const fs::path& pack_path = packs->front();
  auto pack_id = upload_pack_id(pack_path);
  if (!pack_id) return std::unexpected(std::move(pack_id.error()));
  // The checksum thread digested the pack as it was written, unless the
  // count it was told did not hold.
  if (const auto& followed = writer.content_digest()) {
    outcome.pack = UploadPack{pack_path, *pack_id, followed->sha256, followed->size};
    return outcome;
  }
  auto digest = file_sha256(pack_path);
  if (!digest) return std::unexpected(error_of(UploadPackError::Kind::Io, digest.error().message()));
  outcome.pack = UploadPack{pack_path, *pack_id, digest->sha256, digest->size};
  return outcome;
}

}  // namespace graph
}  // namespace snapvault
