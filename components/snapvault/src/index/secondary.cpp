#include "snapvault/index/secondary.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/log.hpp"
#include "snapvault/io/atomic_file.hpp"
#include "snapvault/io/mapped_file.hpp"

namespace snapvault {

namespace fs = std::filesystem;

namespace {

// The decoded file, a decode error, or the I/O error of reading it.
using ReadOutcome = std::expected<std::expected<index::GitIndex, index::IndexDecodeError>, IoError>;

ReadOutcome read_index_file(const fs::path& path) {
  auto mapped = io::MappedFile::open(path);  // unmapped again as soon as the state is built
  if (!mapped) return std::unexpected(mapped.error());
  return index::decode_git_index(mapped->bytes());
}

}  // namespace

std::optional<std::size_t> IndexView::find(std::string_view path) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [&](const index::IndexEntry& e, std::string_view p) { return path_of(e) < p; });
  if (it == entries.end() || path_of(*it) != path) return std::nullopt;
  return static_cast<std::size_t>(it - entries.begin());
}

bool IndexView::holds(std::string_view path) const {
  auto at = find(path);
  if (!at) return false;
  // Conflict stages follow one another; any live one holds the path.
  for (std::size_t i = *at; i < entries.size() && path_of(entries[i]) == path; ++i)
    if (!entries[i].removed()) return true;
  return false;
}

SecondaryIndex SecondaryIndex::fresh(const fs::path& path) {
  SecondaryIndex index;
  index.path_ = path;
  index.timestamp_ = io::now_secs();
  return index;
}

Result<SecondaryIndex> SecondaryIndex::open(const fs::path& path) {
  auto read = read_index_file(path);
  if (!read) {
    if (read.error().kind() == IoErrorKind::NotFound) return fresh(path);
    return std::unexpected(IndexError{IndexError::Kind::Read, path, BoxedError::from_io(read.error())});
  }
  if (!*read) {
    LOG_WARN("snapvault::index::secondary", "secondary index is corrupt; deleting and starting fresh",
             {"path", path.string()}, {"error", read->error().message()});
    ::unlink(path.c_str());  // a failure to delete changes nothing for us
    return fresh(path);
  }
  SecondaryIndex index;
  index.state_ = std::move(**read);
  index.path_ = path;
  index.write_time_ = io::mtime_secs(path);
  index.timestamp_ = index.write_time_.value_or(0);
  return index;
}

void SecondaryIndex::append(index::IndexEntry entry, std::string_view path) {
  entry.path_start = static_cast<std::uint32_t>(state_.paths.size());
  state_.paths.append(path);
  entry.path_end = static_cast<std::uint32_t>(state_.paths.size());
  state_.entries.push_back(entry);
}

void SecondaryIndex::sort() {
  const std::string_view paths = state_.paths;
  const auto before = [&](const index::IndexEntry& a, const index::IndexEntry& b) {
    return index::compare_index_order(paths.substr(a.path_start, a.path_end - a.path_start), a.stage(),
                                      paths.substr(b.path_start, b.path_end - b.path_start), b.stage()) < 0;
  };
  // Entries appended in order (a first snapshot's) need no sort.
  if (!std::is_sorted(state_.entries.begin(), state_.entries.end(), before))
    std::stable_sort(state_.entries.begin(), state_.entries.end(), before);
}

IndexView SecondaryIndex::view() const { return IndexView{write_time_, state_.entries, state_.paths}; }

}  // namespace snapvault
