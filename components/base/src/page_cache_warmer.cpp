#include "base/page_cache_warmer.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/thread.hpp"

namespace base {

namespace {

// The unit the warming is handed out in: the kernel reads ahead at most a
// few megabytes for one request.
constexpr std::uint64_t kChunk = 1 << 20;
// Where the writer must be before anything is warmed.
constexpr std::uint64_t kStartAt = 4 * kChunk;

}  // namespace

bool PageCacheWarmer::supports(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

PageCacheWarmer::PageCacheWarmer(int fd, PageWarming warming) : fd_(fd), warming_(warming) {}

PageCacheWarmer::~PageCacheWarmer() { end_threads(); }

void PageCacheWarmer::advance(std::uint64_t position) {
  writer_at_.store(position, std::memory_order_relaxed);
  if (position < kStartAt || failed_.load(std::memory_order_relaxed) || warming_.threads == 0) return;
  const std::uint64_t ahead = std::min(warming_.window, position);
  // The warmed part moves on by halves, so that the file is extended seldom.
  if (extended_to_ >= position + ahead / 2) return;
  const std::uint64_t from = std::max(extended_to_, position) / kChunk * kChunk;
  const std::uint64_t to = (position + ahead + kChunk - 1) / kChunk * kChunk;
  if (::ftruncate(fd_, static_cast<off_t>(to)) != 0) {
    failed_.store(true, std::memory_order_relaxed);
    return;
  }
  extended_to_ = to;
  if (!started_) start_threads();
  {
    std::lock_guard lock(mutex_);
    for (std::uint64_t chunk = from; chunk < to; chunk += kChunk) chunks_.push_back(chunk);
  }
  queued_.notify_all();
}

std::expected<void, std::error_code> PageCacheWarmer::stop(std::uint64_t end) {
  end_threads();
  if (extended_to_ <= end) return {};
  while (::ftruncate(fd_, static_cast<off_t>(end)) != 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
  extended_to_ = end;
  return {};
}

void PageCacheWarmer::end_threads() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    chunks_.clear();
  }
  queued_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void PageCacheWarmer::start_threads() {
  started_ = true;
  for (std::size_t i = 0; i < warming_.threads; ++i) {
    auto thread = spawn_thread("page-warmer", [this] { run(); });
    if (!thread) break;  // fewer threads warm less
    threads_.push_back(std::move(*thread));
  }
}

void PageCacheWarmer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stop_ || !chunks_.empty(); });
    if (stop_) return;
    const std::uint64_t chunk = chunks_.front();
    chunks_.pop_front();
    lock.unlock();
    warm(chunk);
    lock.lock();
  }
}

void PageCacheWarmer::warm(std::uint64_t offset) {
  if (offset + kChunk <= writer_at_.load(std::memory_order_relaxed) || failed_.load(std::memory_order_relaxed)) return;
  if (::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(kChunk), POSIX_FADV_WILLNEED) != 0)
    failed_.store(true, std::memory_order_relaxed);
}

}  // namespace base
