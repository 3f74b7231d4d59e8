#include "ignore/parallel_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "base/file.hpp"
#include "base/path.hpp"

namespace ignore {

namespace fs = std::filesystem;

ParallelWalker WalkConfig::build_parallel() const {
  ParallelWalker w(Ignore::build_root(ignore_settings));
  w.roots_ = roots;
  w.max_file_size_ = max_file_size;
  w.file_status_ = file_status;
  w.max_depth_ = max_depth;
  w.follow_links_ = follow_links;
  w.same_file_system_ = same_file_system;
  w.threads_ = threads;
  w.skip_file_ = skip_file;
  w.entry_filter_ = entry_filter;
  return w;
}

namespace {

// Descriptors of listed directories that no task needs any more, waiting
// to be closed. Closing a directory costs a tenth of listing one, and down a
// deep chain, listed one level after another, the walk's other threads have
// nothing else to do: the thread that lets a directory go leaves its
// descriptor here, and a thread about to wait for work closes them. At most
// kPending wait; past that the thread closes its own. Any thread may add or
// close; the walk closes what is left when it ends.
class PendingCloses {
 public:
  static constexpr std::size_t kPending = 64;

  PendingCloses() = default;
  ~PendingCloses() { close_all(); }
  PendingCloses(const PendingCloses&) = delete;
  PendingCloses& operator=(const PendingCloses&) = delete;

  void add(base::UniqueFd fd) {
    std::lock_guard lock(mu_);
    if (count_ < kPending) fds_[count_++] = fd.release();
  }

  void close_all() {
    std::array<int, kPending> taken;
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      n = std::exchange(count_, 0);
      std::copy_n(fds_.begin(), n, taken.begin());
    }
    for (std::size_t i = 0; i < n; ++i) ::close(taken[i]);
  }

 private:
  std::mutex mu_;
  std::array<int, kPending> fds_{};
  std::size_t count_ = 0;
};

// A directory held open after its listing while its subdirectories wait in
// the queues: each of them is opened relative to it, and its ignore files
// looked for relative to itself, so the kernel looks up a name per
// directory instead of the directory's whole path, which a deep chain makes
// thousands of components long. A walk holds at most kHeldDirs this way
// (`held` counts them); a directory listed beyond that is let go at once and
// its subdirectories are opened by their paths, as without.
class OpenDir {
 public:
  static constexpr std::size_t kHeldDirs = 64;

  OpenDir(base::UniqueFd fd, std::atomic<std::size_t>* held, PendingCloses* closes)
      : fd_(std::move(fd)), held_(held), closes_(closes) {}
  ~OpenDir() {
    if (held_) held_->fetch_sub(1, std::memory_order_relaxed);
    closes_->add(std::move(fd_));
  }
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;

  int fd() const { return fd_.get(); }
  // Whether it counts among the walk's held directories.
  bool held() const { return held_ != nullptr; }

 private:
  base::UniqueFd fd_;
  std::atomic<std::size_t>* held_;
  PendingCloses* closes_;
};

struct WalkTask {
  WalkEntry entry;
  Ignore node;
  std::optional<dev_t> root_device;
  // The directory holding a directory entry, when the walk held it open.
  std::shared_ptr<const OpenDir> parent_dir;
};

struct StopMessage {};
using WalkMessage = std::variant<WalkTask, StopMessage>;

// A double-ended queue: the owner pushes and pops at the back, thieves take a
// batch from the front. A mutex keeps it simple and race-free.
class WorkDeque {
 public:
  void push(WalkMessage m) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(m));
  }
  std::optional<WalkMessage> pop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    WalkMessage m = std::move(items_.back());
    items_.pop_back();
    return m;
  }
  // Moves about half of the items to `into` and returns one of them.
  std::optional<WalkMessage> steal_batch_and_pop(WorkDeque& into) {
    std::deque<WalkMessage> batch;
    {
      std::unique_lock lock(mu_, std::try_to_lock);
      if (!lock.owns_lock() || items_.empty()) return std::nullopt;
      std::size_t n = (items_.size() + 1) / 2;
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(items_.front()));
        items_.pop_front();
      }
    }
    WalkMessage first = std::move(batch.front());
    batch.pop_front();
    if (!batch.empty()) {
      std::lock_guard lock(into.mu_);
      for (auto& m : batch) into.items_.push_front(std::move(m));
    }
    return first;
  }

 private:
  std::mutex mu_;
  std::deque<WalkMessage> items_;
};

// Where a walk thread without work waits for another to queue some. It
// looks again every millisecond: work queued is not announced, since down a
// deep chain a thread woken for each level would take the level from the
// thread that listed it and pay the hand-over on every one. The end of the
// walk is announced, so a small walk does not wait out its last millisecond
// in every thread; a stop flag set from outside is seen at the next look.
class IdleWait {
 public:
  // Read before looking for work; `wait` returns early once it changes.
  std::uint64_t generation() const { return generation_.load(std::memory_order_seq_cst); }

  void wait(std::uint64_t seen) {
    std::unique_lock lock(mu_);
    waiting_.fetch_add(1, std::memory_order_seq_cst);
    cv_.wait_for(lock, std::chrono::milliseconds(1),
                 [&] { return generation_.load(std::memory_order_seq_cst) != seen; });
    waiting_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // Ends every wait: costs an atomic add when no thread waits.
  void wake_all() {
    generation_.fetch_add(1, std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst) == 0) return;
    // Taken so that a thread between its test and its wait cannot miss this.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::size_t> waiting_{0};
};

struct Shared {
  // Both outlive the queued tasks, whose directories count themselves out
  // and leave their descriptors to be closed.
  std::atomic<std::size_t> held_dirs{0};
  PendingCloses closes;
  std::vector<WorkDeque> deques;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::atomic<std::size_t> active_workers{0};
  IdleWait idle;
  std::optional<std::uint64_t> max_file_size;
  bool file_status = false;
  std::optional<std::size_t> max_depth;
  bool follow_links = false;
  std::shared_ptr<const FileIdentity> skip_file;
  std::shared_ptr<const EntryFilter> entry_filter;
  explicit Shared(std::size_t n) : deques(n) {}
};

struct Listed {
  std::string name;
  mode_t type;
  std::uint64_t ino;
};

struct Listing {
  std::vector<Listed> entries;
  std::optional<int> trailing_error;  // a read failure after the entries above
  // Every name is ASCII: no entry can be another spelling of an ASCII name
  // in a directory that folds case.
  bool ascii_names = true;
  // The directory, kept open at least while its entries are admitted: a
  // status read relative to it skips the lookup of the whole path.
  std::shared_ptr<OpenDir> dir;

  // Whether a lookup of `name` in the directory may find an entry: the
  // listing is complete and holds none of its spellings (ASCII case aside,
  // which a case-folding directory ignores) when it may not.
  bool may_hold(std::string_view name) const {
    if (trailing_error || !ascii_names || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string_view::npos)
      return true;
    for (const Listed& l : entries)
      if (l.name.size() == name.size() && equal_ignoring_ascii_case(l.name, name)) return true;
    return false;
  }

 private:
  static bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
      if (lower(a[i]) != lower(b[i])) return false;
    return true;
  }
};

// Opens `dir` by its name in `parent` when the walk holds that open; a path
// at the system's limit fails as it always did.
int open_dir(const std::string& dir, const OpenDir* parent) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  const std::size_t slash = dir.rfind('/');
  if (parent && dir.size() < PATH_MAX && slash != std::string::npos)
    return ::openat(parent->fd(), dir.c_str() + slash + 1, flags);
  return ::open(dir.c_str(), flags);
}

// Reads the directory's entries into `buffer`, the walk thread's own: a
// directory stream would take a buffer of its own, of this size, per
// directory. As with readdir, a directory removed meanwhile ends the listing.
std::expected<Listing, int> list_dir(const std::string& dir, const OpenDir* parent, Shared& shared,
                                     std::vector<char>& buffer) {
  base::UniqueFd fd(open_dir(dir, parent));
  if (!fd) return std::unexpected(errno);
  Listing out;
  for (;;) {
    const ssize_t n = ::getdents64(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno != ENOENT) out.trailing_error = errno;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ent = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += ent->d_reclen;
      if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
      mode_t t = 0;
      switch (ent->d_type) {
        case DT_DIR: t = S_IFDIR; break;
        case DT_REG: t = S_IFREG; break;
        case DT_LNK: t = S_IFLNK; break;
        case DT_FIFO: t = S_IFIFO; break;
        case DT_SOCK: t = S_IFSOCK; break;
        case DT_CHR: t = S_IFCHR; break;
        case DT_BLK: t = S_IFBLK; break;
        default: t = 0;
      }
      out.entries.push_back(Listed{ent->d_name, t, ent->d_ino});
      for (const char* c = ent->d_name; *c && out.ascii_names; ++c)
        out.ascii_names = static_cast<unsigned char>(*c) < 0x80;
    }
  }
  std::atomic<std::size_t>& held = shared.held_dirs;
  const bool hold = held.fetch_add(1, std::memory_order_relaxed) < OpenDir::kHeldDirs;
  if (!hold) held.fetch_sub(1, std::memory_order_relaxed);
  out.dir = std::make_shared<OpenDir>(std::move(fd), hold ? &held : nullptr, &shared.closes);
  return out;
}

class Worker {
 public:
  Worker(std::size_t index, Shared& shared, std::unique_ptr<EntryVisitor> visitor)
      : index_(index), s_(shared), visitor_(std::move(visitor)) {}

  void run() {
    for (;;) {
      std::optional<WalkMessage> msg = next_message();
      if (!msg || std::holds_alternative<StopMessage>(*msg)) {
        own().push(StopMessage{});
        s_.idle.wake_all();
        return;
      }
      if (process(std::move(std::get<WalkTask>(*msg))) == VisitAction::Quit) {
        s_.stop_flag->store(true, std::memory_order_seq_cst);
        s_.idle.wake_all();
      }
    }
  }

  std::unique_ptr<EntryVisitor> visitor_holder() { return std::move(visitor_); }

 private:
  WorkDeque& own() { return s_.deques[index_]; }

  std::optional<WalkMessage> receive() {
    if (auto m = own().pop()) return m;
    const std::size_t n = s_.deques.size();
    for (std::size_t k = 1; k < n; ++k) {
      std::size_t victim = (index_ + k) % n;
      if (auto m = s_.deques[victim].steal_batch_and_pop(own())) return m;
    }
    return std::nullopt;
  }

  std::optional<WalkMessage> next_message() {
    std::optional<WalkMessage> m = receive();
    for (;;) {
      if (s_.stop_flag->load(std::memory_order_seq_cst)) return WalkMessage(StopMessage{});
      if (m) return m;
      if (s_.active_workers.fetch_sub(1) == 1) return std::nullopt;
      for (;;) {
        const std::uint64_t seen = s_.idle.generation();
        m = receive();
        if (m) {
          s_.active_workers.fetch_add(1);
          break;
        }
        if (s_.stop_flag->load(std::memory_order_seq_cst)) return WalkMessage(StopMessage{});
        s_.closes.close_all();
        s_.idle.wait(seen);
      }
    }
  }

  VisitAction visit(WalkItem item, const std::optional<Ignore>& node = std::nullopt) {
    return visitor_->visit(std::move(item), node);
  }

  // An identity failure names the child, whichever file failed.
  static IgnoreError identity_error(const IgnoreError& err, const fs::path& child, std::size_t depth) {
    const auto* wp = err.get<IgnoreError::WithPath>();
    IgnoreError inner = wp ? *wp->err : err;
    return inner.with_file_path(child).at_depth(depth);
  }

  std::optional<IgnoreError> check_symlink_cycle(const fs::path& child, std::size_t depth, const Ignore& node) {
    auto child_id = FileIdentity::of_path(child);
    if (!child_id) return identity_error(child_id.error(), child, depth);
    for (std::optional<Ignore> cur = node; cur && !cur->is_absolute_parent(); cur = cur->parent()) {
      auto id = FileIdentity::of_path(cur->dir());
      if (!id) return identity_error(id.error(), child, depth);
      if (*id == *child_id) return IgnoreError(IgnoreError::Loop{cur->dir(), child}).at_depth(depth);
    }
    return std::nullopt;
  }

  VisitAction process(WalkTask task) {
    if (task.entry.is_stdin() || !task.entry.is_dir()) return visit(std::move(task.entry));
    const std::size_t depth = task.entry.depth();
    // Text: a path object keeps an allocation per component. The entry's
    // own until it is visited, then the copy its node keeps: down a deep
    // chain each is thousands of bytes, and a copy of its own costs more
    // than the rest of a small directory.
    std::string_view dir = task.entry.path_text();
    if (depth == 0) {
      auto [node, err] = task.node.add_parents(fs::path(dir));
      task.node = std::move(node);
      if (err && visit(std::move(*err)) == VisitAction::Quit) return VisitAction::Quit;
    }
    bool descend = true;
    if (task.root_device) {
      struct stat st {};
      if (::stat(task.entry.path_text().c_str(), &st) != 0) {
        if (visit(IgnoreError::from_errno(errno).with_file_path(dir)) == VisitAction::Quit) return VisitAction::Quit;
        descend = false;
      } else {
        descend = st.st_dev == *task.root_device;
      }
    }
    auto listing = list_dir(task.entry.path_text(), task.parent_dir.get(), s_, dirents_);
    task.parent_dir.reset();
    std::optional<IgnoreError> listing_error;
    if (listing) {
      const Ignore::MayHoldName may_hold = [&](std::string_view name) { return listing->may_hold(name); };
      auto [child, err] = task.node.add_child(dir, listing->dir->fd(), &may_hold);
      task.node = std::move(child);
      task.entry.set_error(std::move(err));
      dir = task.node.dir_text();
    } else {
      listing_error = IgnoreError::from_errno(listing.error()).with_file_path(dir).at_depth(depth);
    }
    VisitAction answer = visit(std::move(task.entry), task.node);
    if (answer != VisitAction::Continue) return answer;
    if (!descend) return VisitAction::Skip;
    if (listing_error) return visit(std::move(*listing_error));
    if (s_.max_depth && depth >= *s_.max_depth) return VisitAction::Skip;
    files_.clear();
    for (const Listed& l : listing->entries) {
      if (admit(dir, listing->dir, l, depth + 1, task) == VisitAction::Quit) return VisitAction::Quit;
    }
    // Queued last, taken first: a directory's files are visited before its
    // subdirectories are entered, so that down a deep chain they come level
    // by level instead of waiting in the queue for the bottom.
    for (WalkTask& f : files_) own().push(std::move(f));
    files_.clear();
    if (listing->trailing_error &&
        visit(IgnoreError::from_errno(*listing->trailing_error).at_depth(depth + 1)) == VisitAction::Quit)
      return VisitAction::Quit;
    return VisitAction::Continue;
  }

  VisitAction admit(std::string_view dir, const std::shared_ptr<OpenDir>& here, const Listed& l, std::size_t d,
                    const WalkTask& parent) {
    const int dir_fd = here->fd();
    // Text, not a path object: queued entries of a deep directory chain
    // would each keep an allocation per component.
    std::string path = base::path::join(dir, l.name);
    mode_t type = l.type;
    std::uint64_t ino = l.ino;
    if (type == 0) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0)
        return visit(IgnoreError::from_errno(errno).with_file_path(path).at_depth(d));
      type = st.st_mode & S_IFMT;
      ino = st.st_ino;
    }
    WalkEntry entry = WalkEntry::from_listing(WalkEntryKind::PathEntry, std::move(path), d, type, ino, false);
    if (s_.follow_links && entry.is_symlink()) {
      auto followed = WalkEntry::from_path(d, entry.path_text(), true);
      if (!followed) return visit(followed.error());
      entry = std::move(*followed);
      if (entry.is_dir()) {
        if (auto loop = check_symlink_cycle(entry.path(), d, parent.node)) return visit(std::move(*loop));
      }
    }
    if ((s_.max_file_size || s_.file_status) && !entry.is_dir() && !entry.follow_link()) {
      // The size test below or the visitor needs the status; read it here,
      // relative to the directory still open.
      struct stat st {};
      if (::fstatat(dir_fd, l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) entry.cache_metadata(st);
    }
    auto excluded = excludes_entry(entry, parent.node, s_.max_file_size, s_.skip_file.get(), s_.entry_filter.get());
    if (!excluded) return visit(excluded.error());
    if (*excluded) return VisitAction::Continue;
    if (!entry.is_dir()) {
      files_.push_back(WalkTask{std::move(entry), parent.node, parent.root_device, nullptr});
      return VisitAction::Continue;
    }
    // Only a directory opens itself from here.
    std::shared_ptr<const OpenDir> held;
    if (here->held()) held = here;
    own().push(WalkTask{std::move(entry), parent.node, parent.root_device, std::move(held)});
    return VisitAction::Continue;
  }

  std::size_t index_;
  Shared& s_;
  // The files of the directory being admitted, queued after its subdirectories.
  std::vector<WalkTask> files_;
  // Directory entries as the kernel gives them, one directory at a time.
  std::vector<char> dirents_ = std::vector<char>(32768);
  std::unique_ptr<EntryVisitor> visitor_;
};

}  // namespace

std::optional<std::string> ParallelWalker::run(const std::shared_ptr<std::atomic<bool>>& stop_flag,
                                               EntryVisitorFactory& factory) && {
  const std::size_t n = threads_ == 0 ? 2 : threads_;
  std::vector<WalkTask> tasks;
  {
    std::unique_ptr<EntryVisitor> seeding = factory.make_visitor();
    for (auto& root : roots_) {
      if (is_stdin_root(root)) {
        tasks.push_back(WalkTask{WalkEntry::standard_input(), root_node_, std::nullopt, nullptr});
        continue;
      }
      std::optional<dev_t> device;
      if (same_file_system_) {
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0) {
          if (seeding->visit(IgnoreError::from_errno(errno).with_file_path(root), std::nullopt) == VisitAction::Quit)
            return std::nullopt;
          continue;
        }
        device = st.st_dev;
      }
      auto entry = WalkEntry::from_path(0, root, false);
      if (!entry) {
        if (seeding->visit(entry.error(), std::nullopt) == VisitAction::Quit) return std::nullopt;
        continue;
      }
      tasks.push_back(WalkTask{std::move(*entry), root_node_, device, nullptr});
    }
  }
  if (tasks.empty()) return std::nullopt;

  Shared shared(n);
  shared.stop_flag = stop_flag;
  shared.active_workers.store(n);
  shared.max_file_size = max_file_size_;
  shared.file_status = file_status_;
  shared.max_depth = max_depth_;
  shared.follow_links = follow_links_;
  shared.skip_file = skip_file_;
  shared.entry_filter = entry_filter_;
  for (std::size_t i = 0; i < tasks.size(); ++i) shared.deques[i % n].push(std::move(tasks[i]));

  std::mutex failure_mu;
  std::optional<std::string> failure;
  auto fail = [&](std::string what) {
    std::lock_guard lock(failure_mu);
    if (!failure) failure = std::move(what);
    stop_flag->store(true, std::memory_order_seq_cst);
  };

  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::unique_ptr<EntryVisitor> visitor;
    try {
      visitor = factory.make_visitor();
      threads.emplace_back([i, &shared, &fail, v = std::move(visitor)]() mutable {
        try {
          Worker worker(i, shared, std::move(v));
          worker.run();
        } catch (const std::exception& e) {
          fail(std::string("walk thread failed: ") + e.what());
        } catch (...) {
          fail("walk thread failed");
        }
      });
    } catch (const std::system_error&) {
      // The threads that did start see the stop flag; this slot's share of
      // the active count would otherwise keep them waiting.
      fail("failed to spawn thread");
      shared.active_workers.fetch_sub(n - i);
      break;
    } catch (const std::exception& e) {
      fail(std::string("failed to make a visitor: ") + e.what());
      shared.active_workers.fetch_sub(n - i);
      break;
    }
  }
  for (auto& t : threads) t.join();
  return failure;
}

}  // namespace ignore
