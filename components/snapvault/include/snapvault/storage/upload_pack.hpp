// The upload pack: a chosen set of objects written into one new pack.
//
// Each id is looked for in turn in the shadow repository (overlay, then the
// store), as a whole blob in an external source's pack (its stored bytes are
// copied unchanged, checked against the source index's CRC32), decoded from an
// external source's packs (deltas resolved), and in an external source's loose
// objects; when none has it, the sources due for a rescan are rescanned and
// their packs asked again. A copy that cannot be read (a damaged loose file)
// does not end the search: the next source, or a rescanned one, may hold it. Objects found nowhere, and objects of an external
// source that are not blobs, are counted missing and left out; they do not
// fail the operation.
//
// Lookups run in the set's order on the calling thread; whole objects are
// hashed and deflated on up to four threads of the operation's own, and the
// pack checksum follows the writes on another, so the pack's bytes are those
// of a sequential write.
//
// Thread safety: runs on the thread that owns the `ShadowRepo`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

#include "snapvault/error.hpp"
#include "snapvault/oid.hpp"
#include "snapvault/storage/shadow_repo.hpp"

namespace snapvault {

struct UploadPack {
  std::filesystem::path pack_path;
  Oid pack_id;
  std::array<std::uint8_t, 32> sha256{};
  std::uint64_t size = 0;
};

struct UploadPackCounters {
  std::uint64_t written = 0;     // by any path
  std::uint64_t raw_copied = 0;  // of those, stored entries copied unchanged
  std::uint64_t decoded = 0;     // of those, read from an external source and written anew
  std::uint64_t missing = 0;     // left out
};

struct UploadPackOutcome {
  std::optional<UploadPack> pack;  // none when nothing was written
  UploadPackCounters counters;
};

struct UploadPackError {
  enum class Kind { Io, Lookup, Writer, InvalidPackName };
  Kind kind{};
  std::string detail;  // the display text of the wrapped error

  std::string message() const;
};

namespace graph {

// The id in a written pack's name; a name whose hexadecimal part is no id
// gives `InvalidPackName` with the id's own parse error.
std::expected<Oid, UploadPackError> upload_pack_id(const std::filesystem::path& pack_path);

std::expected<UploadPackOutcome, UploadPackError> write_upload_pack(ShadowRepo& repo,
                                                                    const std::filesystem::path& out_dir,
                                                                    std::unordered_set<Oid, OidHash> ids);

}  // namespace graph
}  // namespace snapvault
