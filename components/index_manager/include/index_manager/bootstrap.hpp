// The index manager's start-up: clean the cache directory, pick the nearest
// usable on-disk index and reset it to HEAD, or build a new one (at the main
// branch when it is close, else at HEAD) and load that; record the outcome
// in the manager's status fields.
//
// Thread safety: runs on an index-pool thread and blocks it. Several
// bootstraps of one manager may overlap; only the latest one started records
// `last_bootstrap`, and each writes `status`.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "index_manager/manager.hpp"
#include "index_manager/manager_error.hpp"

namespace varno {

// A bootstrap failure: the manager's error, or the plain text of a missing
// cache directory ("Failed to get cache path: ...").
struct BootstrapError {
  std::variant<IndexManagerError, std::string> error;
  std::string message() const;
};

std::expected<void, BootstrapError> bootstrap(IndexManager& manager);

// The job the client schedules after construction: runs `bootstrap` and
// reports "index OK in {}" (then runs `on_bootstrapped`) or "index failed to
// bootstrap: {}".
void run_bootstrap_job(const std::shared_ptr<IndexManager>& manager);
void spawn_bootstrap_job(std::shared_ptr<IndexManager> manager);

// Builds `commit` through the manager's builder (the bare variant in bare
// mode), reporting start, duration and failure.
std::expected<BuiltIndex, IndexError> build_index_for_commit(IndexManager& manager,
                                                             const std::filesystem::path& cache_path,
                                                             const git::Oid& commit);

// Builds `commit`, loads it and resets it to `current`.
std::expected<void, IndexManagerError> build_and_load_index(IndexManager& manager,
                                                            const std::filesystem::path& cache_path,
                                                            const git::Oid& commit, const git::Oid& current);

}  // namespace varno
