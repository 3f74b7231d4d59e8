#include "base/background_file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/thread.hpp"

namespace base {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<void, std::error_code> write_all_at(int fd, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

BackgroundFileWriter::BackgroundFileWriter(std::size_t buffer_size, PageWarming warm)
    : buffer_size_(buffer_size), warm_(warm) {
  filling_.reserve(buffer_size_);
  // The thread returns buffers without allocating.
  free_.reserve(kBuffers);
}

BackgroundFileWriter::~BackgroundFileWriter() {
  stop_thread();
  (void)stop_warming();  // an unfinished file is not used
}

std::expected<void, std::error_code> BackgroundFileWriter::create(const std::filesystem::path& path) {
  (void)stop_warming();  // the file before is left unfinished
  fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd_) return std::unexpected(last_error());
  appended_ = 0;
  end_ = 0;
  if (warm_.window > 0 && warm_.threads > 0 && PageCacheWarmer::supports(fd_.get())) warmer_.emplace(fd_.get(), warm_);
  if (!threaded_) {
    auto started = spawn_thread("file-writer", [this] { run(); });
    if (started) {
      thread_ = std::move(*started);
      threaded_ = true;
    }
  }
  return {};
}

std::expected<void, std::error_code> BackgroundFileWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t room = buffer_size_ - filling_.size();
    const std::size_t take = std::min(room, bytes.size());
    filling_.insert(filling_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes.remove_prefix(take);
    if (filling_.size() == buffer_size_) {
      if (auto r = submit(); !r) return r;
    }
  }
  return {};
}

std::expected<void, std::error_code> BackgroundFileWriter::write_at(std::uint64_t offset, std::string_view bytes) {
  if (auto r = submit(); !r) return r;
  if (auto r = drain(); !r) return r;
  end_ = std::max(end_, offset + bytes.size());
  return write_all_at(fd_.get(), offset, bytes);
}

std::expected<void, std::error_code> BackgroundFileWriter::finish() {
  auto done = submit();
  if (done) done = drain();
  stop_thread();
  // A file left longer than what was written is a failed write.
  if (auto cut = stop_warming(); done && !cut) done = std::unexpected(cut.error());
  if (!done) {
    fd_.reset();
    return done;
  }
  return fd_.close();
}

std::expected<void, std::error_code> BackgroundFileWriter::submit() {
  if (filling_.empty()) {
    std::lock_guard lock(mutex_);
    if (error_) return std::unexpected(*error_);
    return {};
  }
  if (!threaded_) {
    auto written = append(std::string_view(filling_.data(), filling_.size()));
    filling_.clear();
    return written;
  }
  std::unique_lock lock(mutex_);
  if (error_) return std::unexpected(*error_);
  queue_.push_back(std::move(filling_));
  queued_.notify_one();
  // The buffer being filled and the ones queued or being written.
  const auto in_use = [&] { return 1 + queue_.size() + writing_; };
  if (free_.empty() && in_use() >= kBuffers)
    returned_.wait(lock, [&] { return !free_.empty() || error_ || in_use() < kBuffers; });
  if (error_) return std::unexpected(*error_);
  if (!free_.empty()) {
    filling_ = std::move(free_.back());
    free_.pop_back();
  } else {
    lock.unlock();
    filling_ = std::vector<char>();
    filling_.reserve(buffer_size_);
  }
  return {};
}

std::expected<void, std::error_code> BackgroundFileWriter::drain() {
  if (!threaded_) return {};
  std::unique_lock lock(mutex_);
  returned_.wait(lock, [&] { return error_ || (queue_.empty() && writing_ == 0); });
  if (error_) return std::unexpected(*error_);
  return {};
}

std::expected<void, std::error_code> BackgroundFileWriter::append(std::string_view bytes) {
  if (warmer_) warmer_->advance(appended_);
  auto written = write_all(fd_.get(), bytes);
  if (written) appended_ += bytes.size();
  return written;
}

std::expected<void, std::error_code> BackgroundFileWriter::stop_warming() {
  if (!warmer_) return {};
  auto cut = warmer_->stop(std::max(appended_, end_));
  warmer_.reset();
  return cut;
}

void BackgroundFileWriter::stop_thread() {
  if (!threaded_) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  queued_.notify_one();
  thread_.join();
  threaded_ = false;
}

void BackgroundFileWriter::run() {
  try {
    write_queued();
  } catch (...) {
    // Nothing here throws in practice; if it did, the caller must not wait
    // for buffers that no thread writes any more.
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::make_error_code(std::errc::io_error);
    returned_.notify_all();
  }
}

void BackgroundFileWriter::write_queued() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // Stopped: by `finish` once nothing is queued, or by the destructor,
    // which drops what is left.
    if (stop_) return;
    std::vector<char> buffer = std::move(queue_.front());
    queue_.pop_front();
    ++writing_;
    const bool failed = error_.has_value();
    lock.unlock();
    std::expected<void, std::error_code> written;
    if (!failed) written = append(std::string_view(buffer.data(), buffer.size()));
    buffer.clear();
    lock.lock();
    if (!written && !error_) error_ = written.error();
    free_.push_back(std::move(buffer));
    --writing_;
    returned_.notify_all();
  }
}

}  // namespace base
