// Whole-file replacement and file times in whole seconds.
//
// `copy_atomic` and `write_atomic` build the new content in an exclusively
// created ".tmp" + 6 characters file beside the target (missing parent
// directories are created) and rename it over the target last, so a reader
// sees the old file or the complete new one; on failure the temporary file is
// removed and the target is untouched. Nothing is synced to stable storage.
//
// Thread safety: pure functions of the file system; any number of writers may
// target one directory at once (the last rename wins).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "snapvault/io_error.hpp"

namespace snapvault::io {

// Makes `dst` a copy of the regular file `src` (a link to one is followed),
// with the source's permission bits. Returns the number of bytes copied.
std::expected<std::uint64_t, IoError> copy_atomic(const std::filesystem::path& src, const std::filesystem::path& dst);

// Makes `dst` hold `bytes`; the file keeps the temporary file's 0600 bits.
std::expected<void, IoError> write_atomic(const std::filesystem::path& dst, std::span<const std::uint8_t> bytes);

// The modification time (links followed) in whole seconds since the epoch,
// truncated; nothing when the file cannot be stat'ed or the time is before
// the epoch, malformed or beyond 32 bits.
std::optional<std::uint32_t> mtime_secs(const std::filesystem::path& path);

// Wall-clock seconds since the epoch. A clock before the epoch is a broken
// invariant (panic "Unexpected system time").
std::uint64_t now_secs();

}  // namespace snapvault::io
