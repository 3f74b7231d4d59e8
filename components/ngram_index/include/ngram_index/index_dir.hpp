// Index directories inside an index cache directory: naming, staging,
// publication by rename, the completeness marker `metadata.json`, listing
// and removal.
//
// <cache>/<40 hex digits>                      finished index of a commit
// <cache>/<hex>.staging.<pid>.<random hex>     build in progress
// <cache>/<hex>.replaced.<pid>.<random hex>    finished index moved aside
//
// A build writes a staging directory and publishes it with one rename;
// nothing is ever written in place, and nothing is forced to stable storage.
//
// Thread safety: no shared state besides a per-thread random generator; all
// functions may be called from any thread. Processes sharing one cache
// directory are kept apart by the pid and random parts of build names.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ngram_index/index_error.hpp"
#include "ngram_index/index_format.hpp"


namespace varno {

// Lowercase hex of a commit id (40 digits).
std::string to_hex(const CommitSha& sha);
// Parses 40 hex digits (either case).
std::optional<CommitSha> commit_sha_from_hex(std::string_view hex);

// The content of `metadata.json`: written last, it marks the other files as
// complete.
struct IndexMetadataFile {
  static constexpr std::uint32_t kCurrentVersion = 4;
  std::uint32_t version = kCurrentVersion;
  // Length of the indexed commit's first-parent chain, the commit included.
  std::uint64_t git_revision = 0;

  // Compact JSON: {"version":4,"git_revision":N}
  std::string to_json() const;
  // Strict reader: both keys required, non-negative integers of their width.
  static std::optional<IndexMetadataFile> parse(std::string_view json);
};

struct DiskIndexInfo {
  IndexMetadataFile metadata_file;
  // index.bin's birth time (else modification, else access time).
  std::chrono::system_clock::time_point created;
  // index.bin's access time (else modification time).
  std::chrono::system_clock::time_point accessed;
};

class DiskIndexPath {
 public:
  // The finished index directory of `sha` in `cache_dir`. Touches no file.
  DiskIndexPath(const std::filesystem::path& cache_dir, const CommitSha& sha);

  // An existing finished index directory, e.g. one named in a build reply.
  // Precondition: the last component is a commit's hex name.
  static DiskIndexPath from_index_dir(std::filesystem::path index_dir) {
    return DiskIndexPath(std::move(index_dir), std::nullopt);
  }

  // Creates a fresh staging directory for `sha` in `cache_dir` (with missing
  // parents). The error is the creation's I/O error.
  static std::expected<DiskIndexPath, IndexError> new_staging(
      const std::filesystem::path& cache_dir, const CommitSha& sha);

  const std::filesystem::path& index_dir() const { return index_dir_; }
  const std::optional<std::filesystem::path>& staging_dir() const { return staging_dir_; }

  // The staging directory while a build is staged, else index_dir().
  const std::filesystem::path& active_dir() const {
    return staging_dir_ ? *staging_dir_ : index_dir_;
  }
  std::filesystem::path metadata_path() const { return active_dir() / "metadata.json"; }
  std::filesystem::path definitions_path() const { return active_dir() / "definitions.bin"; }
  std::filesystem::path index_bin_path() const { return active_dir() / "index.bin"; }
  std::filesystem::path postings_bin_path() const { return active_dir() / "postings.bin"; }

  // The commit's hex name (last component of index_dir).
  std::string name() const { return index_dir_.filename().string(); }
  std::filesystem::path cache_dir() const { return index_dir_.parent_path(); }

  // Info when the active directory holds a complete index; never fails.
  std::optional<DiskIndexInfo> stat_complete_index() const;

  // Publishes the staging directory at index_dir, replacing a directory that
  // stands there (moved aside, then removed; put back if the move in fails).
  // The staging directory is gone afterwards, whatever the outcome.
  std::expected<DiskIndexPath, IndexError> finalize_staging_replacing() &&;

  // Deletes index_dir recursively (a symlink there is unlinked).
  std::expected<std::filesystem::path, IndexError> remove() &&;

  // Record notation used in log fields:
  // DiskIndexPath { index_dir: "...", staging_dir: None | Some("...") }
  std::string debug_string() const;

 private:
  DiskIndexPath(std::filesystem::path index_dir, std::optional<std::filesystem::path> staging)
      : index_dir_(std::move(index_dir)), staging_dir_(std::move(staging)) {}

  std::filesystem::path index_dir_;
  std::optional<std::filesystem::path> staging_dir_;
};

// Publishes the staging directory at index_dir. When the rename fails
// because an index already stands there (a concurrent build of the same
// commit won), the existing one is kept and returned. The staging directory
// is gone afterwards, whatever the outcome.
std::expected<DiskIndexPath, IndexError> finalize_staging(DiskIndexPath&& path);

// Index directories of `cache_dir` (names of 40 hex digits), each with its
// completeness; an unreadable cache directory lists as empty.
std::vector<std::pair<DiskIndexPath, std::optional<DiskIndexInfo>>> list_disk_indexes(
    const std::filesystem::path& cache_dir);

}  // namespace varno
