/*
 * Walks a directory tree depth first, handing out one entry or error per next() call. A directory
 * is returned before its contents: next() notes it in pending_, and the following call has
 * open_dir() read the whole listing into a frame on stack_. Descriptors are closed once a listing
 * is read, so depth costs memory, not open files. Errors are items too, and a later call carries
 * on with what is left.
 */
#include "dir_iterator.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/path.hpp"

namespace ignore::detail {

namespace fs = std::filesystem;

IgnoreError IterError::to_ignore_error() const {
  // Tested first because a loop error carries code 0, which is no errno value.
  if (loop) return IgnoreError(IgnoreError::Loop{loop->first, loop->second}).at_depth(depth);
  IgnoreError io = IgnoreError::from_errno(code);
  if (path) return io.with_file_path(*path);
  return io;
}

namespace {
mode_t dtype_to_mode(unsigned char t) {
  switch (t) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    // Zero marks a type the listing did not give; next() then asks lstat.
    default: return 0;
  }
}
}  // namespace

DirIterator::DirIterator(fs::path root, IterOptions options) : root_(std::move(root)), opt_(std::move(options)) {}

std::optional<IterError> DirIterator::open_dir(const Pending& p) {
  int fd = ::open(p.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return IterError{p.depth, p.dir, errno, std::nullopt};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return IterError{p.depth, p.dir, e, std::nullopt};
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return IterError{p.depth, p.dir, e, std::nullopt};
  }
  // The device and inode come from the opened descriptor and are what next() compares to detect
  // link loops.
  Frame frame{p.dir, p.depth, st.st_dev, st.st_ino, {}, 0};
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared here and saved before closedir can change it.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    frame.entries.push_back(Listed{ent->d_name, dtype_to_mode(ent->d_type), ent->d_ino});
  }
  int read_errno = errno;
  ::closedir(d);
  if (opt_.compare) {
    const auto& cmp = opt_.compare;
    const bool full = opt_.compare_full_paths;
    std::stable_sort(frame.entries.begin(), frame.entries.end(), [&](const Listed& a, const Listed& b) {
      if (full) return cmp(fs::path(base::path::join(p.dir, a.name)), fs::path(base::path::join(p.dir, b.name))) < 0;
      return cmp(fs::path(a.name), fs::path(b.name)) < 0;
    });
  }
  // Pushed even after a read error, so the names read before it are still yielded.
  stack_.push_back(std::move(frame));
  if (read_errno != 0) return IterError{p.depth, p.dir, read_errno, std::nullopt};
  return std::nullopt;
}

std::optional<std::variant<IterEntry, IterError>> DirIterator::next() {
  if (!started_) {
    started_ = true;
    struct stat st {};
    bool follow = opt_.follow_links || opt_.follow_root_links;
    int rc = follow ? ::stat(root_.c_str(), &st) : ::lstat(root_.c_str(), &st);
    if (rc != 0) return IterError{0, root_, errno, std::nullopt};
    root_dev_ = st.st_dev;
    IterEntry e{root_, 0, static_cast<mode_t>(st.st_mode & S_IFMT), st.st_ino, follow};
    // With a max_depth of 0 only the root itself is yielded; with 1 its children are yielded but
    // not opened.
    if (S_ISDIR(st.st_mode) && (!opt_.max_depth || *opt_.max_depth > 0)) pending_ = Pending{root_.native(), 0};
    return e;
  }
  if (pending_) {
    Pending p = std::move(*pending_);
    // Cleared before opening, so a directory that fails is reported once and not retried.
    pending_.reset();
    if (auto err = open_dir(p)) return *err;
  }
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (top.next >= top.entries.size()) {
      stack_.pop_back();
      continue;
    }
    // Advanced before any lookup can fail, so the next call moves past a failing entry.
    Listed& l = top.entries[top.next++];
    const std::size_t depth = top.depth + 1;
    fs::path path = base::path::join(top.dir, l.name);
    mode_t type = l.type;
    std::uint64_t ino = l.ino;
    bool followed = false;
    dev_t dev = top.dev;
    bool dev_known = false;
    if (type == 0) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return IterError{depth, path, errno, std::nullopt};
      type = st.st_mode & S_IFMT;
      ino = st.st_ino;
      dev = st.st_dev;
      dev_known = true;
    }
    if (type == S_IFLNK && opt_.follow_links) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return IterError{depth, path, errno, std::nullopt};
      type = st.st_mode & S_IFMT;
      ino = st.st_ino;
      dev = st.st_dev;
      dev_known = true;
      followed = true;
      if (S_ISDIR(st.st_mode)) {
        // The stack holds just the directories above this entry, so a link to an ancestor is a
        // loop, while a link to a sibling directory is walked again.
        for (const Frame& f : stack_) {
          if (f.dev == st.st_dev && f.ino == st.st_ino)
            return IterError{depth, path, 0, std::make_pair(f.dir, path)};
        }
      }
    }
    IterEntry e{std::move(path), depth, type, ino, followed};
    if (type == S_IFDIR && (!opt_.max_depth || depth < *opt_.max_depth)) {
      bool descend = true;
      if (opt_.same_file_system) {
        // A listing does not reveal a mount point, so the directory's own device is looked up; if
        // that fails, the parent's device stands in. A directory on another device is still
        // yielded, just not entered.
        if (!dev_known) {
          struct stat st {};
          if (::stat(e.path.c_str(), &st) == 0) dev = st.st_dev;
        }
        descend = dev == root_dev_;
      }
      if (descend) pending_ = Pending{e.path.native(), depth};
    }
    return e;
  }
  return std::nullopt;
}

}  // namespace ignore::detail
