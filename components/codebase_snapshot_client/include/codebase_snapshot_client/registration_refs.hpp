// The two references of a codebase's shadow repository that registration
// with the backend turns on: "head", the newest snapshot commit, and
// "last-registered", the newest one the backend has acknowledged. Both point
// straight at commits. Packfile generation sends the first-parent chain
// between them; `mark_registered` moves "last-registered" forward along that
// chain once the host has uploaded a pack, and never further than 10000
// first parents below the head.
//
// Thread safety: runs on the codebase's worker thread, which owns the
// `ShadowRepo`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "codebase_snapshot_manager/errors.hpp"
#include "snapvault/storage/shadow_repo.hpp"

namespace codebase_snapshot_client {

using codebase_snapshot_manager::OperationError;

// Never destroyed: a codebase's detached worker may still read them while
// the process exits and runs the static destructors.
inline const std::string& kHeadRef = *new const std::string("refs/dorvil/snapshots/head");
inline const std::string& kLastRegisteredRef = *new const std::string("refs/dorvil/snapshots/last-registered");

// First-parent steps any walk of the registration chain may take.
inline constexpr std::uint64_t kChainWalkLimit = 10000;

enum class AdvanceResult : std::uint8_t { Advanced, AlreadyAtOrPast, NotOnChain };

// Moves "last-registered" to `commit_id` (40 hexadecimal digits) when it lies
// on the head's first-parent chain and ahead of the current value. Nothing
// moves in any other outcome; errors: a malformed id, an unreadable ref, a
// failed ref edit.
std::expected<AdvanceResult, OperationError> mark_registered(snapvault::ShadowRepo& repo, std::string_view commit_id);

}  // namespace codebase_snapshot_client
