// What a worktree path is, by its own metadata (a final symbolic link is not
// followed), and the stat data a git index entry keeps for it.
//
// Thread safety: pure functions.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace snapvault {

// Stat data as a git index entry holds it, each value cut to 32 bits.
struct IndexStat {
  std::uint32_t ctime_sec = 0;
  std::uint32_t ctime_nsec = 0;
  std::uint32_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  std::uint32_t dev = 0;
  std::uint32_t ino = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t size = 0;

  friend bool operator==(const IndexStat&, const IndexStat&) = default;
};

// All zeros when a time lies before the Unix epoch.
IndexStat index_stat_of(const struct stat& st);

// The index entry mode of a file: 0o100755 for a regular file whose owner may
// execute it, 0o120000 for a symbolic link, 0o100644 otherwise.
std::uint32_t index_mode_of(std::uint32_t st_mode);

struct FileProbe {
  enum class Kind { File, Directory, Missing, Error, Other };
  Kind kind = Kind::Error;
  // For `File` (a regular file or a symbolic link):
  struct stat metadata {};
  std::uint32_t mode = 0;  // the raw st_mode
  IndexStat stat;
};

namespace io {
// Never fails: not found or a component that is no directory give `Missing`,
// other metadata errors `Error`, a FIFO, socket or device `Other`.
FileProbe probe_file_type(const std::filesystem::path& path);
}  // namespace io

}  // namespace snapvault
