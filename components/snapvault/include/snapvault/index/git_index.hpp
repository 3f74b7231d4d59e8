// The git index file format ("DIRC", versions 2 to 4), decoded into plain
// values: entries with their stat data, object id, mode and flags, the path
// bytes they point into, and the extensions kept as read.
//
// Our own decoder: it accepts an index written without a checksum (20 zero
// bytes) and gives the raw entries, flags included. Version 4 paths are
// prefix-compressed against the previous entry; versions 2 and 3 pad each
// entry to 8 bytes. Extensions are not interpreted (split-index resolution
// belongs to the snapshot writer).
//
// Flags are held as git holds them in memory: the 16-bit on-disk flags in
// the low half (stage, name length, assume-valid, extended), the version 3
// extended flags shifted into the high half (intent-to-add 1<<29,
// skip-worktree 1<<30), and `kEntryRemoved` (bit 17), an in-memory mark never
// read from or written to disk.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "snapvault/io/file_probe.hpp"
#include "snapvault/oid.hpp"

namespace snapvault::index {

inline constexpr std::uint32_t kEntryStageMask = 0x3000;
inline constexpr std::uint32_t kEntryExtended = 0x4000;
inline constexpr std::uint32_t kEntryRemoved = 0x20000;
inline constexpr std::uint32_t kEntryIntentToAdd = 1u << 29;
inline constexpr std::uint32_t kEntrySkipWorktree = 1u << 30;

struct IndexEntry {
  IndexStat stat;
  std::uint32_t mode = 0;
  Oid id;
  std::uint32_t flags = 0;
  std::uint32_t path_start = 0;  // byte range in the path storage
  std::uint32_t path_end = 0;

  std::uint32_t stage() const { return (flags & kEntryStageMask) >> 12; }
  bool removed() const { return (flags & kEntryRemoved) != 0; }
};

struct IndexExtension {
  std::array<char, 4> signature{};
  std::string data;
};

struct GitIndex {
  std::uint32_t version = 2;
  std::vector<IndexEntry> entries;
  std::string paths;  // path storage
  std::vector<IndexExtension> extensions;
  Oid checksum;  // as read; zero when written without one

  std::string_view path_of(const IndexEntry& entry) const {
    return std::string_view(paths).substr(entry.path_start, entry.path_end - entry.path_start);
  }
  // The cache tree ("TREE") or sparse mark ("sdir"), when the file had one.
  const IndexExtension* extension(std::string_view signature) const;
};

// Why a file is no valid index.
struct IndexDecodeError {
  std::string detail;
  std::string message() const { return detail; }
};

std::expected<GitIndex, IndexDecodeError> decode_git_index(std::span<const std::uint8_t> bytes);

// Git's index order: path bytes (on a common prefix the shorter first), then
// stage.
int compare_index_order(std::string_view a_path, std::uint32_t a_stage, std::string_view b_path,
                        std::uint32_t b_stage);

}  // namespace snapvault::index
