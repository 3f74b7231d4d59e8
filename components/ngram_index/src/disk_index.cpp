#include "ngram_index/disk_index.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"

namespace varno {
namespace {

constexpr std::string_view kLogTarget = "varno::serialization";
constexpr std::size_t kFirstReadSize = 32;

std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Positioned read of up to `len` bytes, retrying on EINTR.
ssize_t pread_retry(int fd, void* buf, std::size_t len, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    const ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

class SegmentDocuments final : public DocumentIterator {
 public:
  explicit SegmentDocuments(const index_format::IndexMetadataView& metadata) : metadata_(metadata) {}
  std::optional<std::pair<DocId, std::string_view>> next() override {
    if (next_ >= metadata_.document_count()) return std::nullopt;
    const DocId doc = next_++;
    return std::pair{doc, metadata_.document(doc)};
  }

 private:
  const index_format::IndexMetadataView& metadata_;
  DocId next_ = 0;
};

class ChainedDocuments final : public DocumentIterator {
 public:
  ChainedDocuments(std::unique_ptr<DocumentIterator> parent, std::span<const DocId> stale,
                   const DiskSegment& segment, DocId parent_count)
      : parent_(std::move(parent)), stale_(stale), segment_(segment), offset_(parent_count) {}

  std::optional<std::pair<DocId, std::string_view>> next() override {
    while (parent_) {
      auto item = parent_->next();
      if (!item) {
        parent_.reset();
        break;
      }
      while (stale_pos_ < stale_.size() && stale_[stale_pos_] < item->first) ++stale_pos_;
      if (stale_pos_ < stale_.size() && stale_[stale_pos_] == item->first) continue;
      return item;
    }
    if (own_ >= segment_.metadata().document_count()) return std::nullopt;
    const DocId i = own_++;
    return std::pair{offset_ + i, segment_.metadata().document(i)};
  }

 private:
  std::unique_ptr<DocumentIterator> parent_;
  std::span<const DocId> stale_;
  std::size_t stale_pos_ = 0;
  const DiskSegment& segment_;
  DocId offset_;
  DocId own_ = 0;
};

}  // namespace

// ---- DiskSegment -------------------------------------------------------------

DiskSegment::~DiskSegment() {
  if (map_ != nullptr) ::munmap(const_cast<std::uint8_t*>(map_), map_size_);
  if (index_fd_ >= 0) ::close(index_fd_);
  if (postings_fd_ >= 0) ::close(postings_fd_);
}

std::expected<std::unique_ptr<DiskSegment>, IndexError> open_segment(const DiskIndexPath& path) {
  std::unique_ptr<DiskSegment> seg(new DiskSegment());
  const auto index_path = path.index_bin_path();

  seg->index_fd_ = ::open(index_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (seg->index_fd_ < 0) return std::unexpected(IndexError::io_errno(errno));
  struct stat st;
  if (::fstat(seg->index_fd_, &st) != 0) return std::unexpected(IndexError::io_errno(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto unsupported = [&] {
    return std::unexpected(IndexError::unsupported(fmt::format(
        "Unsupported or unrecognized index format at {}. Please rebuild the index using a "
        "current version of varno.",
        index_path.string())));
  };
  if (size > 0) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, seg->index_fd_, 0);
    if (map == MAP_FAILED) return std::unexpected(IndexError::io_errno(errno));
    seg->map_ = static_cast<const std::uint8_t*>(map);
    seg->map_size_ = size;
  }
  const std::span<const std::uint8_t> file(seg->map_, seg->map_size_);

  auto header = index_format::StreamingHeader::recognise(file);
  if (!header) return unsupported();
  seg->header_ = *header;

  seg->postings_fd_ = ::open(path.postings_bin_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (seg->postings_fd_ < 0) return std::unexpected(IndexError::io_errno(errno));
  struct stat postings_stat;
  if (::fstat(seg->postings_fd_, &postings_stat) != 0) return std::unexpected(IndexError::io_errno(errno));
  seg->postings_size_ = static_cast<std::uint64_t>(postings_stat.st_size);
  seg->directory_ = path.index_dir();

  const std::uint64_t table_start = header->header_size();
  const std::uint64_t table_len = std::uint64_t{header->ngram_count} * header->row_size();
  if (table_start + table_len > size)
    return std::unexpected(IndexError::format("ngram table extends beyond mmap bounds"));
  seg->table_ = seg->map_ + table_start;
  if (auto checked = seg->check_table(); !checked) return std::unexpected(std::move(checked.error()));
  const std::uint64_t meta = header->metadata_offset;
  if (meta >= size) return std::unexpected(IndexError::format("metadata offset out of bounds"));
  // The record's root is the last 76 bytes; its offsets are relative, and
  // its alignment holds only from a 4-aligned start.
  if (size - meta < index_format::kMetadataRootSize || meta % 4 != 0)
    return std::unexpected(IndexError::format("failed to deserialize metadata"));
  auto metadata = index_format::IndexMetadataView::open(file.subspan(meta));
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  seg->metadata_ = *metadata;

  seg->hasher_ = NgramHasher::from_id(seg->metadata_.hasher_id());
  if (!seg->hasher_)
    return std::unexpected(
        IndexError::format(fmt::format("unrecognized hasher: {}", seg->metadata_.hasher_id())));
  seg->commit_id_ = seg->metadata_.commit_sha();

  struct stat def;
  const auto definitions = path.definitions_path();
  if (::stat(definitions.c_str(), &def) == 0 && S_ISREG(def.st_mode))
    seg->definitions_path_ = definitions;
  return seg;
}

NgramKey DiskSegment::key_at(std::size_t row) const {
  return load_u32(table_ + row * header_.row_size());
}

std::uint64_t DiskSegment::offset_at(std::size_t row) const {
  const std::uint8_t* p = table_ + row * header_.row_size();
  return header_.wide() ? load_u64(p + 4) : load_u32(p + 4);
}

std::expected<void, IndexError> DiskSegment::check_table() const {
  // One sequential pass over the mapped table (it runs at every open, so
  // it stays a plain scan); a damaged table would otherwise make lookups
  // miss keys or read records from the wrong place.
  const auto scan = [this]<typename Offset>() -> std::expected<void, IndexError> {
    constexpr std::size_t kRow = 4 + sizeof(Offset);
    const std::size_t rows = header_.ngram_count;
    std::uint64_t previous_key = 0;
    std::uint64_t previous_offset = 0;
    for (std::size_t row = 0; row < rows; ++row) {
      const std::uint8_t* p = table_ + row * kRow;
      std::uint32_t key;
      Offset offset;
      std::memcpy(&key, p, 4);
      std::memcpy(&offset, p + 4, sizeof(Offset));
      if (row > 0 && key <= previous_key) [[unlikely]]
        return std::unexpected(IndexError::format(fmt::format("n-gram keys are not ascending at row {}", row)));
      if (row > 0 && offset <= previous_offset) [[unlikely]]
        return std::unexpected(
            IndexError::format(fmt::format("posting list offsets are not ascending at row {}", row)));
      previous_key = key;
      previous_offset = offset;
    }
    // Ascending offsets lie inside the file when the last one does.
    if (rows > 0 && previous_offset >= postings_size_)
      return std::unexpected(IndexError::format(fmt::format(
          "posting list offset {} lies outside the postings file ({} bytes)", previous_offset, postings_size_)));
    return {};
  };
  return header_.wide() ? scan.operator()<std::uint64_t>() : scan.operator()<std::uint32_t>();
}

std::optional<std::size_t> DiskSegment::find_row(NgramKey key) const {
  std::size_t lo = 0, hi = header_.ngram_count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const NgramKey k = key_at(mid);
    if (k < key) {
      lo = mid + 1;
    } else if (k > key) {
      hi = mid;
    } else {
      return mid;
    }
  }
  return std::nullopt;
}

bool DiskSegment::contains_all_ngrams(std::span<const NgramKey> keys) const {
  return std::all_of(keys.begin(), keys.end(), [&](NgramKey k) { return has_ngram(k); });
}

std::expected<PostingListPtr, IndexError> DiskSegment::posting_list(NgramKey key) const {
  const auto row = find_row(key);
  if (!row) return std::make_unique<EmptyPostingList>();
  auto list = read_posting_list(*row);
  if (!list && !corrupt_.exchange(true, std::memory_order_relaxed)) {
    LOG_WARN(kLogTarget, fmt::format("index segment is corrupt: {}", list.error().to_string()),
             {"path", directory_.string()});
  }
  return list;
}

std::expected<PostingListPtr, IndexError> DiskSegment::read_posting_list(std::size_t row) const {
  const std::uint64_t start = offset_at(row);
  // Records lie back to back: this one ends where the next begins.
  const std::uint64_t end = row + 1 < header_.ngram_count ? offset_at(row + 1) : postings_size_;

  std::uint8_t head[kFirstReadSize];
  const ssize_t got = pread_retry(postings_fd_, head, sizeof head, start);
  if (got < 0) return std::unexpected(IndexError::io_errno(errno));
  if (got == 0)
    return std::unexpected(
        IndexError::format(fmt::format("posting list offset {} is out of range", start)));
  if (head[0] != 0)
    return std::unexpected(
        IndexError::format(fmt::format("Unknown compression type: {}", unsigned{head[0]})));

  std::uint64_t length = 0;
  std::size_t header_size = 1;
  for (int shift = 0;; shift += 7) {
    if (header_size >= static_cast<std::size_t>(got))
      return std::unexpected(IndexError::format("BufferUnderflow"));
    const std::uint8_t b = head[header_size++];
    if (shift == 63 && b > 1) return std::unexpected(IndexError::format("NumericOverflow"));
    length |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
    if (shift == 63) return std::unexpected(IndexError::format("NumericOverflow"));
  }
  LOG_DEBUG(kLogTarget, "reading posting list", {"offset", start}, {"header_size", header_size},
            {"size", length});

  // `end` is inside the file (checked at open), so this bounds the length.
  if (length > end - start || start + header_size + length != end)
    return std::unexpected(IndexError::format(fmt::format(
        "posting list at offset {} claims {} bytes but its record ends at {}", start, length, end)));

  std::shared_ptr<std::uint8_t[]> payload(new std::uint8_t[length > 0 ? length : 1]());
  std::uint64_t filled = 0;
  while (filled < length) {
    const ssize_t n = pread_retry(postings_fd_, payload.get() + filled, length - filled,
                                  start + header_size + filled);
    if (n < 0)
      return std::unexpected(IndexError::io_errno(errno).context("Failed to read posting list"));
    if (n == 0)
      return std::unexpected(IndexError::io(std::make_error_code(std::errc::io_error),
                                            "failed to fill whole buffer")
                                 .context("Failed to read posting list"));
    filled += static_cast<std::uint64_t>(n);
  }
  return std::make_unique<EncodedPostingList>(std::move(payload), length);
}

std::optional<std::filesystem::path> DiskSegment::corrupt_directory() const {
  if (!corrupt_.load(std::memory_order_relaxed)) return std::nullopt;
  return directory_;
}

std::optional<std::string_view> DiskSegment::document_path(DocId doc) const {
  if (doc >= metadata_.document_count()) return std::nullopt;
  return metadata_.document(doc);
}

std::unique_ptr<DocumentIterator> DiskSegment::documents() const {
  return std::make_unique<SegmentDocuments>(metadata_);
}

std::vector<NgramKey> DiskSegment::ngram_keys() const {
  std::vector<NgramKey> keys(header_.ngram_count);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = key_at(i);
  return keys;
}

std::optional<CommitSha> DiskSegment::recorded_commit_id() const {
  if (std::all_of(commit_id_.begin(), commit_id_.end(), [](std::uint8_t b) { return b == 0; }))
    return std::nullopt;
  return commit_id_;
}

// ---- ChainedSegment ----------------------------------------------------------

ChainedSegment::ChainedSegment(std::unique_ptr<DiskSegment> segment, DiskIndexPtr parent)
    : stale_(segment->metadata().stale_doc_ids()),
      segment_(std::move(segment)),
      parent_(std::move(parent)),
      segment_document_count_(segment_->document_count()),
      parent_document_count_(parent_->document_count()) {
  std::sort(stale_.begin(), stale_.end());
}

ChainedSegment::~ChainedSegment() {
  // Unwind long parent chains iteratively rather than by nested destructors.
  DiskIndexPtr parent = std::move(parent_);
  while (parent) {
    auto* chained = dynamic_cast<ChainedSegment*>(parent.get());
    if (chained == nullptr) break;
    DiskIndexPtr next = std::move(chained->parent_);
    parent = std::move(next);
  }
}

bool ChainedSegment::contains_all_ngrams(std::span<const NgramKey> keys) const {
  if (parent_->contains_all_ngrams(keys)) return true;
  std::vector<NgramKey> missing;
  for (NgramKey k : keys)
    if (!segment_->has_ngram(k)) missing.push_back(k);
  if (missing.size() == keys.size()) return false;
  return missing.empty() || parent_->contains_all_ngrams(missing);
}

std::expected<PostingListPtr, IndexError> ChainedSegment::posting_list(NgramKey key) const {
  auto parent = parent_->posting_list(key);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto own = segment_->posting_list(key);
  if (!own) return std::unexpected(std::move(own.error()));
  return std::make_unique<ChainedPostingList>(std::move(*parent), std::move(*own),
                                              parent_document_count_, stale_);
}

std::optional<std::filesystem::path> ChainedSegment::corrupt_directory() const {
  if (auto own = segment_->corrupt_directory()) return own;
  return parent_->corrupt_directory();
}

std::optional<std::string_view> ChainedSegment::document_path(DocId doc) const {
  if (doc < parent_document_count_) return parent_->document_path(doc);
  return segment_->document_path(doc - parent_document_count_);
}

std::optional<DocId> ChainedSegment::doc_id_of(std::string_view path) const {
  if (auto own = segment_->doc_id_of(path)) return parent_document_count_ + *own;
  return parent_->doc_id_of(path);
}

std::unique_ptr<DocumentIterator> ChainedSegment::documents() const {
  return std::make_unique<ChainedDocuments>(parent_->documents(), stale_, *segment_,
                                            parent_document_count_);
}

std::vector<NgramKey> ChainedSegment::ngram_keys() const {
  std::vector<NgramKey> own = segment_->ngram_keys();
  std::vector<NgramKey> parent = parent_->ngram_keys();
  std::vector<NgramKey> out;
  out.reserve(own.size() + parent.size());
  std::set_union(own.begin(), own.end(), parent.begin(), parent.end(), std::back_inserter(out));
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---- chain loading -----------------------------------------------------------

std::expected<DiskIndexPtr, IndexError> load_segment_chain(const DiskIndexPath& path,
                                                           const std::filesystem::path& cache_dir) {
  // Open newest to oldest without recursion, then link oldest to newest.
  std::vector<std::unique_ptr<DiskSegment>> segments;
  std::set<CommitSha> seen;
  auto first = open_segment(path);
  if (!first) return std::unexpected(std::move(first.error()));
  if (auto own = commit_sha_from_hex(path.name())) seen.insert(*own);
  segments.push_back(std::move(*first));
  while (auto parent_sha = segments.back()->metadata().parent_sha()) {
    LOG_DEBUG(kLogTarget, "loading parent index for segment",
              {"parent_sha", fmt::format("Sha1({})", to_hex(*parent_sha))});
    if (segments.size() >= kMaxSegmentChainDepth)
      return std::unexpected(IndexError::format(
          fmt::format("index segment chain is deeper than {} segments", kMaxSegmentChainDepth)));
    if (!seen.insert(*parent_sha).second)
      return std::unexpected(IndexError::format(
          fmt::format("index segment chain loops back to {}", to_hex(*parent_sha))));
    auto parent = open_segment(DiskIndexPath(cache_dir, *parent_sha));
    if (!parent) return std::unexpected(std::move(parent.error()));
    segments.push_back(std::move(*parent));
  }
  DiskIndexPtr chain = std::move(segments.back());
  segments.pop_back();
  while (!segments.empty()) {
    chain = std::make_unique<ChainedSegment>(std::move(segments.back()), std::move(chain));
    segments.pop_back();
  }
  return chain;
}

std::expected<DiskIndexPtr, IndexError> deserialize_disk_index(const DiskIndexPath& path) {
  const std::string path_field = path.debug_string();
  base::log::Span span(kLogTarget, "deserialize_disk_index", {{"path", path_field}});
  return load_segment_chain(path, path.cache_dir());
}

}  // namespace varno
