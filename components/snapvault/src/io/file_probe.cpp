#include "snapvault/io/file_probe.hpp"

#include <cerrno>

namespace snapvault {

IndexStat index_stat_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0 || st.st_ctim.tv_sec < 0) return {};
  IndexStat s;
  s.ctime_sec = static_cast<std::uint32_t>(st.st_ctim.tv_sec);
  s.ctime_nsec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
  s.mtime_sec = static_cast<std::uint32_t>(st.st_mtim.tv_sec);
  s.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  s.dev = static_cast<std::uint32_t>(st.st_dev);
  s.ino = static_cast<std::uint32_t>(st.st_ino);
  s.uid = static_cast<std::uint32_t>(st.st_uid);
  s.gid = static_cast<std::uint32_t>(st.st_gid);
  s.size = static_cast<std::uint32_t>(st.st_size);
  return s;
}

std::uint32_t index_mode_of(std::uint32_t st_mode) {
  if (S_ISLNK(st_mode)) return 0120000;
  if ((st_mode & 0170100) == 0100100) return 0100755;
  return 0100644;
}

namespace io {

FileProbe probe_file_type(const std::filesystem::path& path) {
  FileProbe probe;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    probe.kind = errno == ENOENT || errno == ENOTDIR ? FileProbe::Kind::Missing : FileProbe::Kind::Error;
    return probe;
  }
  if (S_ISDIR(st.st_mode)) {
    probe.kind = FileProbe::Kind::Directory;
  } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    probe.kind = FileProbe::Kind::File;
    probe.metadata = st;
    probe.mode = st.st_mode;
    probe.stat = index_stat_of(st);
  } else {
    probe.kind = FileProbe::Kind::Other;
  }
  return probe;
}

}  // namespace io
}  // namespace snapvault
