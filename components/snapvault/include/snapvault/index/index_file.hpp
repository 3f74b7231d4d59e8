// Git index files as the snapshot writer reads and writes them.
//
// Reading (`load_index_file`): a primary index, the git index of the
// codebase's repository or of a submodule, serves as a reuse source. Any
// defect (unreadable, short, bad checksum, undecodable, a split index whose
// shared part is missing) makes it no source; no error is reported. A split
// index ("link" extension) is resolved with its "sharedindex.<id>" file the
// way git does.
//
// Writing (`write_index_file`, `finalize_index`): the file is created beside
// its final name as "<name>.lock" (exclusively: an existing lock fails at
// once), streamed through a 64 KiB buffer while hashed, and renamed into
// place. Version 3 when an entry carries extended flags, else 2; extensions
// "TREE" (as read) and "sdir" when present, then "EOIE"; removed entries are
// never written. On failure the lock file is removed and the old file stays.
//
// Thread safety: plain functions; the lock file is the only guard against
// other writers of the same file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "snapvault/error.hpp"
#include "snapvault/index/git_index.hpp"
#include "snapvault/index/secondary.hpp"

namespace snapvault::index {

struct LoadedIndex {
  GitIndex index;
  std::optional<std::uint32_t> mtime;  // whole seconds; none disables reuse
};

struct IndexSource {
  std::string name;
  GitIndex index;
  std::optional<std::uint32_t> mtime;
};

// index::primary::load_index_file
std::optional<LoadedIndex> load_index_file(const std::filesystem::path& path);
// index::primary::load_named_index_file
std::optional<IndexSource> load_named_index_file(std::string_view name, const std::filesystem::path& path);

struct WrittenIndex {
  std::uint32_t version = 2;
  Oid checksum;
};

// Writes `index` (entries without the removed flag) to `path`.
std::expected<WrittenIndex, IndexError> write_index_file(const GitIndex& index,
                                                         const std::filesystem::path& path);

}  // namespace snapvault::index

namespace snapvault {

// Drops removed entries and, when `write_index`, writes the file and records
// its version, checksum and modification time. Gives whether it wrote.
Result<bool> finalize_index(SecondaryIndex& index, bool write_index);

}  // namespace snapvault
