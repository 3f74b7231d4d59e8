// Writing worktree files as blobs.
//
// `write_path_blob` opens one worktree path beneath the worktree root,
// following no symbolic link (io/worktree_root.hpp), checks what it is, and
// streams its content into the writer's current pack through the low-level
// entry protocol while computing the blob id: each file is read once, 64 KiB
// at a time, whatever its size. A symbolic link that is the path itself
// becomes a blob of its target; a path below a link is not in the worktree
// and is skipped as vanished. Conditions of the file itself (gone, a
// directory, too large, unreadable, a broken link, a FIFO or device, changed
// while it was read: another length, or another size or time by fstat once
// read) are `Skipped` outcomes that leave the writer usable (a file changed
// half-way is cut out of the pack again); errors belong to the writer (those
// poison it).
//
// Thread safety: runs on the calling thread with the writer it is given; one
// root may serve many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "snapvault/io/file_probe.hpp"
#include "snapvault/io/worktree_root.hpp"
#include "snapvault/objects/pack_writer.hpp"

namespace snapvault::pack::ingest {

// What the worktree scan saw of a path.
struct ScanMetadata {
  std::uint32_t mode = 0;  // st_mode
  std::uint64_t size = 0;
  IndexStat stat;
};

struct IngestItem {
  std::string path;  // relative to the worktree root, "/" separators
  std::optional<ScanMetadata> scan;
};

enum class SkipReason : std::uint8_t {
  Vanished,
  Directory,
  TooLarge,
  PermissionDenied,
  UnreadableSymlink,
  Unreadable,
  Changed,  // while it was read
};

// "permission denied", "changed while read", ...
std::string_view skip_reason_text(SkipReason reason);

struct IngestOutcome {
  struct Written {
    Oid id;
    std::uint32_t mode = 0;  // 0o100644, 0o100755 or 0o120000
    IndexStat stat;
  };
  struct Skipped {
    SkipReason reason;
  };
  std::variant<Written, Skipped> value;

  const Written* written() const { return std::get_if<Written>(&value); }
  std::optional<SkipReason> skipped() const {
    if (auto* s = std::get_if<Skipped>(&value)) return s->reason;
    return std::nullopt;
  }
};

Result<IngestOutcome> write_path_blob(PackWriter& writer, const io::WorktreeRoot& root, const IngestItem& item,
                                      std::uint64_t max_file_size);

}  // namespace snapvault::pack::ingest
