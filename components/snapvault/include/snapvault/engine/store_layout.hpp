// Where a codebase's part of the snapshot store lives under the base directory.
//
//   <base>/store.lock                      held shared by every live
//                                          snapshotter from before it makes
//                                          its shared root, and exclusively
//                                          by a clean-up while it removes the
//                                          shared roots
//   <base>/codebases/<codebase uuid>       the codebase's shadow repository,
//                                          with "snapshotter.lock", held by the
//                                          one snapshotter of the codebase
//                                          (see codebase_lock.hpp)
//   <base>/stores/<key>                    shared root (see below), or
//   <base>/roots/<name>-<hash8>            shared root of plain paths
//
// Every codebase of one canonical path shares one root (blob store, lock
// files, baseline). <key> is a version-8 UUID over the SHA-256 of
// "codebase-snapshot:" and the canonical path; it is used for agent
// directories (".claude", ".agents", ".codex") and whenever "stores"/<key>
// already exists. Otherwise <name> is the path's last component reduced to
// [A-Za-z0-9-] (others become '_', at most 32 bytes, '_' trimmed, "root" when
// empty) and <hash8> the first 8 hex digits of a SipHash-1-3 (zero keys) of
// the length-prefixed path text.
//
// Thread safety: pure functions; `select_shared_root` only reads the disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "snapvault/io_error.hpp"
#include "snapvault/storage/baseline.hpp"

namespace snapvault::store_layout {

inline constexpr std::string_view kCodebasesDir = "codebases";
inline constexpr std::string_view kStoresDir = "stores";
inline constexpr std::string_view kRootsDir = "roots";
inline constexpr std::string_view kMaintenanceLock = "maintenance.lock";
inline constexpr std::string_view kSnapshotterLock = "snapshotter.lock";
inline constexpr std::string_view kStoreLock = "store.lock";

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::string_view bytes);

// The hyphenated lower-case version-8 UUID of a canonical path.
std::string shared_root_key(const std::filesystem::path& canonical);
// "<name>-<hash8>" of a canonical path.
std::string root_dir_name(const std::filesystem::path& canonical);

// The shared root of `canonical` under `base_dir`; fails only when checking
// for "stores"/<key> fails.
std::expected<SharedRoot, IoError> select_shared_root(const std::filesystem::path& base_dir,
                                                      const std::filesystem::path& canonical);

// Whether `uuid` can name a directory of its own: one component, no "/" or
// NUL, not "." or "..".
bool is_single_component(std::string_view uuid);

}  // namespace snapvault::store_layout
