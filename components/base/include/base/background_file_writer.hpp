// A file written by a thread of its own.
//
// `BackgroundFileWriter` copies what it is given into a buffer; a full
// buffer goes to its writing thread and the caller fills the next one, so
// that the caller does not wait while the kernel copies a large file into
// the page cache. A few buffers go round: a caller faster than the file
// waits for one to come back, so memory stays at a few buffers whatever
// the file's size. The first failed write is returned by a later call
// (bytes after it are dropped). When no thread can be started, the buffers
// are written on the caller's thread.
//
// A writer of a large file may also have its pages put in the page cache
// ahead of its writes (see PageCacheWarmer).
//
// Thread safety: the members are called by one thread at a time; the
// writing thread is the object's own and has ended when `finish` returns
// or the object is destroyed (an unfinished file keeps what was written).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/page_cache_warmer.hpp"

namespace base {

class BackgroundFileWriter {
 public:
  // `warm`: pages put in the page cache ahead of the writes, none by default.
  explicit BackgroundFileWriter(std::size_t buffer_size, PageWarming warm = PageWarming());
  ~BackgroundFileWriter();
  BackgroundFileWriter(const BackgroundFileWriter&) = delete;
  BackgroundFileWriter& operator=(const BackgroundFileWriter&) = delete;

  // Creates or truncates `path` (mode 0666 before the umask).
  std::expected<void, std::error_code> create(const std::filesystem::path& path);
  // Appends `bytes` to the file.
  std::expected<void, std::error_code> write(std::string_view bytes);
  // Writes `bytes` at `offset`, once everything appended before is written
  // (a header completed last); appending goes on at the file's end.
  std::expected<void, std::error_code> write_at(std::uint64_t offset, std::string_view bytes);
  // Writes what is left, ends the thread and closes the file.
  std::expected<void, std::error_code> finish();

 private:
  static constexpr std::size_t kBuffers = 3;

  // Hands the buffer being filled to the thread (or writes it).
  std::expected<void, std::error_code> submit();
  // Waits until every handed buffer is written; the first error.
  std::expected<void, std::error_code> drain();
  void stop_thread();
  void run();
  void write_queued();
  // Appends `bytes` at the file's end; on the writing thread, or on the
  // caller's when there is none.
  std::expected<void, std::error_code> append(std::string_view bytes);
  // Ends the warming and cuts the file back to what was written; the
  // error of a failed cut.
  std::expected<void, std::error_code> stop_warming();

  std::size_t buffer_size_;
  PageWarming warm_;
  UniqueFd fd_;
  std::optional<PageCacheWarmer> warmer_;
  std::uint64_t appended_ = 0;  // by `append`: where appending goes on
  std::uint64_t end_ = 0;       // the end of what `write_at` wrote
  std::vector<char> filling_;
  std::thread thread_;
  bool threaded_ = false;

  std::mutex mutex_;
  std::condition_variable queued_;    // a buffer to write, or stop
  std::condition_variable returned_;  // a buffer written
  std::deque<std::vector<char>> queue_;
  std::vector<std::vector<char>> free_;
  std::size_t writing_ = 0;  // buffers taken by the thread, not yet returned
  std::optional<std::error_code> error_;
  bool stop_ = false;
};

}  // namespace base
