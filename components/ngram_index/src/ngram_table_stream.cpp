#include "ngram_table_stream.hpp"
#include "index_file_warming.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace varno {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIndexBuffer = 1 << 20;
constexpr std::size_t kRowsBuffer = 1 << 20;
constexpr std::size_t kRowsPerBatch = 4096;

IndexError io_error(const std::error_code& error) { return IndexError::io_errno(error.value()); }

template <typename T>
std::expected<void, IndexError> lift(std::expected<T, std::error_code> r) {
  if (!r) return std::unexpected(io_error(r.error()));
  return {};
}

IndexError rows_read_error() { return IndexError::io_errno(errno).context("failed to read the n-gram table rows"); }

// Reads `bytes.size()` bytes at `offset`; a file that ends early is damage.
std::expected<void, IndexError> read_exact(int fd, std::uint64_t offset, std::span<char> bytes) {
  for (std::size_t got = 0; got < bytes.size();) {
    const ssize_t r = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(rows_read_error());
    if (r == 0) return std::unexpected(IndexError::format("the n-gram table rows ended early"));
    got += static_cast<std::size_t>(r);
  }
  return {};
}

// Calls `fn(rows)` with the 32-bit pairs of `count` rows of 8 bytes at
// `offset` of `path`, a piece at a time.
template <typename Fn>
std::expected<void, IndexError> for_each_row_piece(const fs::path& path, std::uint64_t offset, std::uint64_t count,
                                                   Fn fn) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(rows_read_error());
  constexpr std::size_t kRowsPerRead = kRowsBuffer / 8;
  std::vector<std::uint32_t> raw(2 * kRowsPerRead);
  for (std::uint64_t done = 0; done < count;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kRowsPerRead, count - done));
    if (auto r = read_exact(fd.get(), offset + 8 * done, std::span(reinterpret_cast<char*>(raw.data()), 8 * n)); !r)
      return r;
    if (auto r = fn(std::span<const std::uint32_t>(raw.data(), 2 * n)); !r) return r;
    done += n;
  }
  return {};
}

}  // namespace

NgramTableStream::NgramTableStream(fs::path index_path, fs::path rows_path, WideTableFrom wide_from)
    : index_path_(std::move(index_path)), rows_path_(std::move(rows_path)), wide_from_(wide_from) {}

std::expected<void, IndexError> NgramTableStream::start() {
  index_ = std::make_unique<base::BackgroundFileWriter>(kIndexBuffer, kIndexFileWarming);
  if (auto r = index_->create(index_path_); !r)
    return std::unexpected(io_error(r.error()).context("failed to create index file"));
  // Room for the header, written once the totals are known.
  const char room[index_format::kNarrowHeaderSize] = {};
  if (auto r = lift(index_->write(std::string_view(room, sizeof room))); !r) return r;
  table_ = std::make_unique<index_format::NgramTableWriter>(false);
  keys_.reserve(kRowsPerBatch);
  lengths_.reserve(kRowsPerBatch);
  return {};
}

std::expected<void, IndexError> NgramTableStream::add(NgramKey key, std::uint64_t length) {
  // The table is binary-searched: a key out of order would make the index
  // silently miss documents.
  if (count_ != 0 && key <= last_key_)
    return std::unexpected(IndexError::format(
        fmt::format("n-gram keys must be strictly ascending ({} after {})", key, last_key_)));
  if (length > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(
        IndexError::format(fmt::format("single posting list too large ({} bytes), maximum is 4GB", length)));
  if (direct_ && (postings_bytes_ + length >= wide_from_.postings_bytes || count_ + 1 >= wide_from_.ngrams)) {
    if (auto r = turn_wide(); !r) return r;
  }
  if (direct_) {
    keys_.push_back(key);
    lengths_.push_back(static_cast<std::uint32_t>(length));
    if (keys_.size() == kRowsPerBatch) {
      if (auto r = flush_pending(); !r) return r;
    }
  } else if (auto r = write_scratch_row(key, length); !r) {
    return r;
  }
  last_key_ = key;
  ++count_;
  postings_bytes_ += length;
  return {};
}

std::expected<void, IndexError> NgramTableStream::flush_pending() {
  const index_format::ByteSink sink = [this](std::string_view bytes) { return lift(index_->write(bytes)); };
  auto added = table_->add_rows(sink, keys_, lengths_);
  keys_.clear();
  lengths_.clear();
  return added;
}

std::expected<void, IndexError> NgramTableStream::write_scratch_row(NgramKey key, std::uint64_t length) {
  const std::uint32_t row[2] = {key, static_cast<std::uint32_t>(length)};
  return lift(rows_->write(std::string_view(reinterpret_cast<const char*>(row), sizeof row)));
}

std::expected<void, IndexError> NgramTableStream::turn_wide() {
  if (auto r = flush_pending(); !r) return r;
  // The table writer's last piece (a narrow table has no padding).
  const index_format::ByteSink sink = [this](std::string_view bytes) { return lift(index_->write(bytes)); };
  if (auto r = table_->finish(sink); !r) return r;
  if (auto r = lift(index_->finish()); !r) return r;
  index_.reset();
  table_.reset();

  rows_ = std::make_unique<base::FileWriter>(kRowsBuffer);
  if (auto r = rows_->create(rows_path_); !r)
    return std::unexpected(io_error(r.error()).context("failed to create the n-gram table rows file"));
  // Narrow rows hold (key, offset): a row's length is the next offset less
  // its own, the last one's what the postings have reached.
  bool have_previous = false;
  std::uint32_t previous[2] = {};
  auto moved = for_each_row_piece(
      index_path_, index_format::kNarrowHeaderSize, count_,
      [&](std::span<const std::uint32_t> rows) -> std::expected<void, IndexError> {
        for (std::size_t i = 0; i < rows.size(); i += 2) {
          if (have_previous) {
            if (auto r = write_scratch_row(previous[0], rows[i + 1] - previous[1]); !r) return r;
          }
          previous[0] = rows[i];
          previous[1] = rows[i + 1];
          have_previous = true;
        }
        return {};
      });
  if (!moved) return moved;
  if (have_previous) {
    if (auto r = write_scratch_row(previous[0], postings_bytes_ - previous[1]); !r) return r;
  }
  std::error_code ignored;
  fs::remove(index_path_, ignored);
  direct_ = false;
  return {};
}

std::expected<void, IndexError> NgramTableStream::finish(std::string_view metadata) {
  return direct_ ? finish_direct(metadata) : finish_from_rows(metadata);
}

std::expected<void, IndexError> NgramTableStream::finish_direct(std::string_view metadata) {
  if (auto r = flush_pending(); !r) return r;
  const index_format::ByteSink sink = [this](std::string_view bytes) { return lift(index_->write(bytes)); };
  if (auto r = table_->finish(sink); !r) return r;
  if (auto r = sink(metadata); !r) return r;
  std::string header;
  const index_format::ByteSink to_header = [&header](std::string_view bytes) -> std::expected<void, IndexError> {
    header.append(bytes);
    return {};
  };
  if (auto r = index_format::write_header(to_header, index_format::metadata_offset(count_, false), count_, false); !r)
    return r;
  if (auto r = lift(index_->write_at(0, header)); !r) return r;
  auto finished = lift(index_->finish());
  index_.reset();
  return finished;
}

std::expected<void, IndexError> NgramTableStream::finish_from_rows(std::string_view metadata) {
  if (auto r = lift(rows_->finish()); !r) return r;
  if (count_ > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(IndexError::format(
        fmt::format("index too large: {} ngram entries exceed the u32 count field", count_)));
  base::FileWriter index(kIndexBuffer);
  if (auto r = index.create(index_path_); !r)
    return std::unexpected(io_error(r.error()).context("failed to create index file"));
  const index_format::ByteSink sink = [&index](std::string_view bytes) { return lift(index.write(bytes)); };
  if (auto r = index_format::write_header(sink, index_format::metadata_offset(count_, true), count_, true); !r)
    return r;
  index_format::NgramTableWriter table(true);
  std::vector<std::uint32_t> keys;
  std::vector<std::uint32_t> lengths;
  auto copied = for_each_row_piece(rows_path_, 0, count_,
                                   [&](std::span<const std::uint32_t> rows) -> std::expected<void, IndexError> {
                                     keys.clear();
                                     lengths.clear();
                                     for (std::size_t i = 0; i < rows.size(); i += 2) {
                                       keys.push_back(rows[i]);
                                       lengths.push_back(rows[i + 1]);
                                     }
                                     return table.add_rows(sink, keys, lengths);
                                   });
  if (!copied) return copied;
  if (auto r = table.finish(sink); !r) return r;
  // The scratch file must not be published with the index.
  if (std::error_code removed; !fs::remove(rows_path_, removed) && removed)
    return std::unexpected(io_error(removed).context("failed to remove the n-gram table rows file"));
  if (auto r = sink(metadata); !r) return r;
  return lift(index.finish());
}

}  // namespace varno
