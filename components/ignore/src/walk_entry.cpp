/*
 * Holds what a walk knows about one item and tells whether two paths lead to the same file. An
 * entry keeps its path as text and makes a path object from it on demand; its status is read when
 * asked for unless it was cached beforehand. Standard input is a special entry with a fixed path
 * and no type, inode number or status.
 */
#include "ignore/walk_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ignore {
namespace {
const std::filesystem::path& stdin_path() {
  static const std::filesystem::path& p = *new std::filesystem::path("<stdin>");  // never destroyed: walks may run at exit
  return p;
}
}  // namespace

// A default-constructed entry stands for standard input; from_listing turns it into another kind
// by setting kind_.
WalkEntry WalkEntry::standard_input() { return WalkEntry(); }

// Type and inode number come from stat, so for a link they are the target's, and a dangling link
// is an error. The follow_link argument is only recorded here; it picks the call metadata() makes
// later.
std::expected<WalkEntry, IgnoreError> WalkEntry::from_path(std::size_t depth, std::filesystem::path path,
                                                           bool follow_link) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IgnoreError::from_errno(errno).with_file_path(path));
  return from_listing(WalkEntryKind::PathEntry, path.native(), depth, st.st_mode & S_IFMT, st.st_ino, follow_link);
}

WalkEntry WalkEntry::from_listing(WalkEntryKind kind, std::filesystem::path path, std::size_t depth, mode_t type,
                                  std::uint64_t ino, bool follow_link) {
  WalkEntry e = from_listing(kind, path.native(), depth, type, ino, follow_link);
  // Moved only after the text was copied from it; keeping it spares path() from building it again.
  e.path_ = std::move(path);
  return e;
}

WalkEntry WalkEntry::from_listing(WalkEntryKind kind, std::string path, std::size_t depth, mode_t type,
                                  std::uint64_t ino, bool follow_link) {
  WalkEntry e;
  e.kind_ = kind;
  e.text_ = std::move(path);
  e.depth_ = depth;
  e.type_ = type;
  e.ino_ = ino;
  e.follow_link_ = follow_link;
  return e;
}

// The first call may fill path_ without a lock, const or not, so threads sharing an entry must not
// race to make it.
const std::filesystem::path& WalkEntry::path() const {
  if (is_stdin()) return stdin_path();
  if (!path_) path_.emplace(text_);
  return *path_;
}

const std::string& WalkEntry::path_text() const { return is_stdin() ? stdin_path().native() : text_; }

std::filesystem::path WalkEntry::into_path() && {
  if (is_stdin()) return stdin_path();
  if (path_) return std::move(*path_);
  return std::filesystem::path(std::move(text_));
}

std::string WalkEntry::into_path_text() && {
  if (is_stdin()) return stdin_path().native();
  return std::move(text_);
}

std::optional<mode_t> WalkEntry::file_type() const {
  if (is_stdin()) return std::nullopt;
  return type_;
}

std::optional<std::uint64_t> WalkEntry::ino() const {
  if (is_stdin()) return std::nullopt;
  return ino_;
}

// A status read here is not stored, so without a cached one each call asks the system again.
std::expected<struct stat, IgnoreError> WalkEntry::metadata() const {
  if (is_stdin())
    return std::unexpected(IgnoreError(IgnoreError::Io{0, "<stdin> has no metadata"}).with_file_path("<stdin>"));
  if (metadata_) return *metadata_;
  struct stat st {};
  int rc = follow_link_ ? ::stat(text_.c_str(), &st) : ::lstat(text_.c_str(), &st);
  if (rc != 0) return std::unexpected(IgnoreError::from_errno(errno).with_file_path(text_));
  return st;
}

std::expected<FileIdentity, IgnoreError> FileIdentity::of_path(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The descriptor stays open in the identity, so the
  // inode number cannot be reused for another file meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(IgnoreError::from_errno(errno).with_file_path(path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(IgnoreError::from_errno(e).with_file_path(path));
  }
  return FileIdentity(fd, st.st_dev, st.st_ino);
}

// The source gives up its descriptor, so that only one of the two closes it.
FileIdentity::FileIdentity(FileIdentity&& o) noexcept : fd_(o.fd_), dev_(o.dev_), ino_(o.ino_) { o.fd_ = -1; }

FileIdentity& FileIdentity::operator=(FileIdentity&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    dev_ = o.dev_;
    ino_ = o.ino_;
    o.fd_ = -1;
  }
  return *this;
}

FileIdentity::~FileIdentity() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<bool, IgnoreError> entry_is_same_file(const WalkEntry& entry, const FileIdentity& identity) {
  if (entry.is_stdin()) return false;
  // A cheap test first: the entry is opened only when the inode numbers agree. Equal numbers alone
  // prove nothing, as files on different devices can share one.
  if (*entry.ino() != identity.ino()) return false;
  auto other = FileIdentity::of_path(entry.path());
  if (!other) return std::unexpected(other.error());
  return *other == identity;
}

// True for "-" and "-/", whose last component is empty; false for "./-", where "." comes first,
// and for an empty path.
bool is_stdin_root(const std::filesystem::path& root) {
  bool seen = false;
  for (const auto& comp : root) {
    if (comp.empty()) continue;  // trailing separator
    if (seen || comp != "-") return false;
    seen = true;
  }
  return seen;
}

}  // namespace ignore
