// Puts the pages of a large file being written front to back into the page
// cache ahead of its writer, from threads of its own.
//
// Copying into page-cache pages can cost far more than the copy: a virtual
// machine whose host takes back the memory its guest leaves free faults
// such pages in again one by one on the writer's first touch. One file's
// writes are serialised by the file's lock, so that cost falls on one
// thread. The warmer extends the file, sparse, ahead of the writer and has
// the kernel read ahead in that hole on other threads, which puts zeroed
// pages into the page cache without a copy; the writer then only copies
// into them. Measured in such a machine, a build wrote its 1 GB of index
// files in 1-2 s with the warming and in 4-10 s without it; on memory the
// system had at hand, the warming costs nothing measurable.
//
// Only files on local file systems that keep holes without writing them
// (ext2/3/4, XFS, Btrfs, F2FS) are warmed: elsewhere, extending a file or
// reading a hole may cost a write or a network round trip. Warming starts
// once the writer is 4 MB in, so small files are left alone, and stays as
// far ahead as the writer has come, at most `window`. What the writer has
// passed is not warmed.
//
// `stop` cuts the file back to where the writer ended, and fails when it
// cannot. A failed extension or read-ahead only ends the warming; the
// writes are not affected.
//
// Thread safety: `advance` and `stop` are called by the file's writer, one
// thread at a time; the warming threads are the warmer's own and have ended
// when `stop` returns or the warmer is destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace base {

// How far ahead of a file's writer its pages are warmed at most, and on
// how many threads; none when either is 0.
struct PageWarming {
  std::uint64_t window = 0;
  std::size_t threads = 0;
};

class PageCacheWarmer {
 public:
  // Whether the file open as `fd` is on a file system the warmer works on.
  static bool supports(int fd);

  // Warms `fd`, open for writing, as `warming` says.
  PageCacheWarmer(int fd, PageWarming warming);
  ~PageCacheWarmer();
  PageCacheWarmer(const PageCacheWarmer&) = delete;
  PageCacheWarmer& operator=(const PageCacheWarmer&) = delete;

  // The writer is about to write at `position` (it writes front to back).
  void advance(std::uint64_t position);
  // Ends the warming; a file extended past `end`, where the writer ended,
  // is cut back to it. The error of a cut that failed (the file then holds
  // zeros past `end`).
  std::expected<void, std::error_code> stop(std::uint64_t end);

 private:
  void start_threads();
  void run();
  void warm(std::uint64_t offset);
  void end_threads();

  const int fd_;
  const PageWarming warming_;
  std::uint64_t extended_to_ = 0;  // the file's size as the warmer left it
  bool started_ = false;
  std::atomic<std::uint64_t> writer_at_{0};
  std::atomic<bool> failed_{false};

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::uint64_t> chunks_;  // offsets of chunks to warm
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace base
