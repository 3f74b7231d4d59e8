// index.bin written as postings.bin is: the n-gram table's rows as they
// come, then the metadata record and the header.
//
// Whether the table is narrow or wide depends on totals known only at the
// end. While they allow a narrow table (the usual case: postings under 4
// GiB and fewer n-grams than a narrow header can place), rows go straight
// into index.bin behind room for the header, written by a thread of its
// own. The row that makes the table wide moves the rows so far to a scratch
// file of (key, record length) rows and the rest follow them there; at the
// end index.bin is then written whole from the scratch rows. Either way the
// table's rows are never all held in memory.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/background_file_writer.hpp"
#include "base/file.hpp"
#include "ngram_index/index_error.hpp"
#include "ngram_index/index_format.hpp"
#include "ngram_index/ngram.hpp"

namespace varno {

// Totals from which the table is wide; tests lower them.
struct WideTableFrom {
  std::uint64_t postings_bytes = std::uint64_t{1} << 32;
  std::uint64_t ngrams = index_format::kWideNgramCount;
};

class NgramTableStream {
 public:
  // `index_path` is index.bin; `rows_path` the scratch file, made only
  // when the table turns wide (and removed by `finish`).
  NgramTableStream(std::filesystem::path index_path, std::filesystem::path rows_path, WideTableFrom wide_from = {});

  std::expected<void, IndexError> start();
  // The row of the next n-gram, whose record of `length` bytes follows the
  // previous ones in postings.bin. Keys must be strictly ascending.
  std::expected<void, IndexError> add(NgramKey key, std::uint64_t length);
  // Writes the table's end, `metadata` and the header, and closes index.bin.
  std::expected<void, IndexError> finish(std::string_view metadata);

  std::uint64_t count() const { return count_; }
  std::uint64_t postings_bytes() const { return postings_bytes_; }
  bool wide() const { return !direct_; }

 private:
  std::expected<void, IndexError> flush_pending();
  // A (key, record length) row of the scratch file, as `finish_from_rows`
  // reads them back.
  std::expected<void, IndexError> write_scratch_row(NgramKey key, std::uint64_t length);
  std::expected<void, IndexError> turn_wide();
  std::expected<void, IndexError> finish_direct(std::string_view metadata);
  std::expected<void, IndexError> finish_from_rows(std::string_view metadata);

  std::filesystem::path index_path_;
  std::filesystem::path rows_path_;
  WideTableFrom wide_from_;
  bool direct_ = true;
  std::uint64_t count_ = 0;
  std::uint64_t postings_bytes_ = 0;
  NgramKey last_key_ = 0;
  // Direct: rows not yet handed to the table writer.
  std::vector<std::uint32_t> keys_;
  std::vector<std::uint32_t> lengths_;
  std::unique_ptr<base::BackgroundFileWriter> index_;
  std::unique_ptr<index_format::NgramTableWriter> table_;
  // Wide: the scratch rows.
  std::unique_ptr<base::FileWriter> rows_;
};

}  // namespace varno
