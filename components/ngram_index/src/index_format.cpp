#include "ngram_index/index_format.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "base/thread_instance.hpp"
#include "base/utf8.hpp"

namespace varno::index_format {
namespace {

template <typename T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;  // little-endian host
}

template <typename T>
void store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

template <typename T>
void append(std::vector<std::uint8_t>& out, T v) {
  const auto at = out.size();
  out.resize(at + sizeof v);
  store(out.data() + at, v);
}

void pad4(std::vector<std::uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

constexpr std::uint64_t kFxSeed = 0x517cc1b727220a95ull;

inline std::uint64_t fx_step(std::uint64_t h, std::uint64_t w) {
  return (std::rotl(h, 5) ^ w) * kFxSeed;
}

constexpr std::size_t kMaxStringLength = (std::size_t{1} << 30) - 1;

IndexError metadata_error() { return IndexError::format("failed to deserialize metadata"); }

std::uint64_t probe_mask(std::uint64_t group_capacity) {
  return std::bit_ceil(group_capacity + 15) - 1;
}

}  // namespace

std::optional<StreamingHeader> StreamingHeader::recognise(std::span<const std::uint8_t> file) {
  if (file.size() < kNarrowHeaderSize) return std::nullopt;
  if (!std::equal(kMagic.begin(), kMagic.end(), file.begin())) return std::nullopt;
  StreamingHeader h;
  h.version = load<std::uint32_t>(file.data() + 4);
  h.ngram_count = load<std::uint32_t>(file.data() + 8);
  if (h.version == kNarrowVersion) {
    h.metadata_offset = load<std::uint32_t>(file.data() + 12);
  } else if (h.version == kWideVersion) {
    if (file.size() < kWideHeaderSize) return std::nullopt;
    h.metadata_offset = load<std::uint64_t>(file.data() + 16);
  } else {
    return std::nullopt;
  }
  return h;
}

bool needs_wide(std::uint64_t ngram_count, std::uint64_t postings_total) {
  return postings_total >= (std::uint64_t{1} << 32) || ngram_count >= kWideNgramCount;
}

std::uint64_t metadata_offset(std::uint64_t ngram_count, bool wide) {
  if (!wide) return kNarrowHeaderSize + kNarrowRowSize * ngram_count;
  const std::uint64_t end = kWideHeaderSize + kWideRowSize * ngram_count;
  return (end + 7) & ~std::uint64_t{7};
}

std::expected<void, IndexError> write_header(const ByteSink& sink, std::uint64_t metadata_offset,
                                             std::uint64_t ngram_count, bool wide) {
  if (ngram_count > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(IndexError::format(
        fmt::format("index too large: {} ngram entries exceed the u32 count field", ngram_count)));
  std::uint8_t buf[kWideHeaderSize] = {};
  std::memcpy(buf, kMagic.data(), 4);
  store<std::uint32_t>(buf + 4, wide ? kWideVersion : kNarrowVersion);
  store<std::uint32_t>(buf + 8, static_cast<std::uint32_t>(ngram_count));
  if (wide) {
    store<std::uint64_t>(buf + 16, metadata_offset);
    return sink(std::string_view(reinterpret_cast<const char*>(buf), kWideHeaderSize));
  }
  if (metadata_offset > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(IndexError::format("narrow header metadata offset must fit in u32"));
  store<std::uint32_t>(buf + 12, static_cast<std::uint32_t>(metadata_offset));
  return sink(std::string_view(reinterpret_cast<const char*>(buf), kNarrowHeaderSize));
}

std::expected<void, IndexError> NgramTableWriter::add_rows(const ByteSink& sink, std::span<const std::uint32_t> keys,
                                                         std::span<const std::uint32_t> record_lengths) {
  const std::size_t row = wide_ ? kWideRowSize : kNarrowRowSize;
  constexpr std::size_t kRowsPerChunk = 4096;
  chunk_.reserve(kRowsPerChunk * row);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    append<std::uint32_t>(chunk_, keys[i]);
    if (wide_) {
      append<std::uint64_t>(chunk_, offset_);
    } else {
      if (offset_ > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(
            IndexError::format("narrow ngram table entry offset must fit in u32"));
      append<std::uint32_t>(chunk_, static_cast<std::uint32_t>(offset_));
    }
    offset_ += record_lengths[i];
    if (chunk_.size() >= kRowsPerChunk * row) {
      if (auto r = sink(std::string_view(reinterpret_cast<const char*>(chunk_.data()), chunk_.size()));
          !r)
        return r;
      chunk_.clear();
    }
  }
  rows_ += keys.size();
  return {};
}

std::expected<void, IndexError> NgramTableWriter::finish(const ByteSink& sink) {
  const std::size_t row = wide_ ? kWideRowSize : kNarrowRowSize;
  const std::uint64_t header = wide_ ? kWideHeaderSize : kNarrowHeaderSize;
  const std::uint64_t end = header + row * rows_;
  chunk_.resize(chunk_.size() + (metadata_offset(rows_, wide_) - end), 0);
  if (chunk_.empty()) return {};
  auto written = sink(std::string_view(reinterpret_cast<const char*>(chunk_.data()), chunk_.size()));
  chunk_.clear();
  return written;
}

std::expected<void, IndexError> write_ngram_table(const ByteSink& sink, bool wide,
                                                  std::span<const std::uint32_t> keys,
                                                  std::span<const std::uint32_t> record_lengths) {
  NgramTableWriter table(wide);
  if (auto r = table.add_rows(sink, keys, record_lengths); !r) return r;
  return table.finish(sink);
}

void append_leb128(std::uint64_t value, std::string& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void encode_posting_record(std::span<DocId> doc_ids, std::string& out) {
  // Lists usually come sorted already.
  if (!std::is_sorted(doc_ids.begin(), doc_ids.end())) std::sort(doc_ids.begin(), doc_ids.end());
  // The payload length comes first, so deltas go to a scratch buffer.
  std::string& payload = base::thread_instance<std::string, struct RecordPayload>();
  payload.clear();
  DocId prev = 0;
  for (DocId d : doc_ids) {
    append_leb128(static_cast<std::uint32_t>(d - prev), payload);
    prev = d;
  }
  out.push_back('\0');  // compression type: plain delta varints
  append_leb128(payload.size(), out);
  out += payload;
}

std::string encode_posting_record(std::vector<DocId> doc_ids) {
  std::string out;
  encode_posting_record(std::span<DocId>(doc_ids), out);
  return out;
}

std::uint64_t fx_hash(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t n = text.size();
  std::uint64_t h = 0;
  while (n >= 8) {
    h = fx_step(h, load<std::uint64_t>(p));
    p += 8;
    n -= 8;
  }
  if (n & 4) {
    h = fx_step(h, load<std::uint32_t>(p));
    p += 4;
  }
  if (n & 2) {
    h = fx_step(h, load<std::uint16_t>(p));
    p += 2;
  }
  if (n & 1) h = fx_step(h, *p);
  return fx_step(h, 0xFF);
}

std::uint32_t path_set_capacity(std::uint32_t n) {
  const std::uint64_t by_load = (std::uint64_t{8} * n) / 7;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(by_load, std::uint64_t{n} + 1));
}

std::uint32_t path_set_group_capacity(std::uint32_t capacity) { return (capacity + 15) & ~15u; }

std::array<std::uint8_t, 8> encode_meta_string(std::string_view text, std::int32_t offset_to_text) {
  std::array<std::uint8_t, 8> out;
  out.fill(0xFF);
  if (text.size() <= 8) {
    std::memcpy(out.data(), text.data(), text.size());
    return out;
  }
  const auto len = static_cast<std::uint32_t>(text.size());
  store<std::uint32_t>(out.data(), 0x80u | (len & 0x3Fu) | ((len >> 6) << 8));
  store<std::int32_t>(out.data() + 4, offset_to_text);
  return out;
}

std::expected<std::vector<std::uint8_t>, IndexError> metadata_to_bytes(const MetadataInput& in) {
  const auto fail = [] { return std::unexpected(IndexError::format("failed to serialize metadata")); };
  std::vector<std::uint8_t> out;
  auto rel = [](std::size_t target, std::size_t field) -> std::optional<std::int32_t> {
    const auto d = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(field);
    if (d < std::numeric_limits<std::int32_t>::min() || d > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    return static_cast<std::int32_t>(d);
  };

  // 1. Out-of-line hasher id text. Every string must be UTF-8: the reader
  // rejects the whole record otherwise, so such an index could never open.
  if (in.hasher_id.size() > kMaxStringLength || !base::is_valid_utf8(in.hasher_id)) return fail();
  const std::size_t hasher_text = out.size();
  if (in.hasher_id.size() > 8) out.insert(out.end(), in.hasher_id.begin(), in.hasher_id.end());

  // 2. Documents: distinct paths in order of first appearance.
  std::vector<std::string_view> paths;
  {
    std::unordered_map<std::string_view, std::uint32_t> seen;
    seen.reserve(in.documents.size());
    paths.reserve(in.documents.size());
    for (const auto& p : in.documents) {
      if (p.size() > kMaxStringLength || !base::is_valid_utf8(p)) return fail();
      if (seen.emplace(p, 0).second) paths.push_back(p);
    }
  }
  if (paths.size() >= std::numeric_limits<std::uint32_t>::max()) return fail();
  const auto n = static_cast<std::uint32_t>(paths.size());
  pad4(out);
  std::size_t control = 0;
  std::uint32_t capacity = 0;
  std::size_t entries = 0;
  if (n == 0) {
    entries = out.size();
  } else {
    capacity = path_set_capacity(n);
    const std::uint64_t groups = path_set_group_capacity(capacity);
    const std::uint64_t control_len = groups + 15;
    const std::uint64_t mask = probe_mask(groups);
    const std::size_t slots = out.size();
    out.resize(slots + std::size_t{4} * capacity, 0);
    control = out.size();
    out.resize(control + control_len, 0xFF);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint64_t h = fx_hash(paths[i]);
      const auto tag = static_cast<std::uint8_t>(h >> 57);
      std::uint64_t pos = h % capacity;
      std::uint64_t slot = capacity;
      for (std::uint64_t k = 0;;) {
        for (std::uint64_t j = 0; j < 16; ++j)
          if (out[control + pos + j] & 0x80) {
            slot = (pos + j) % capacity;
            break;
          }
        if (slot != capacity) break;
        do {
          ++k;
          pos = (pos + 16 * k) & mask;
        } while (pos >= groups);
      }
      // The load factor keeps a real empty slot ahead of any padding byte.
      if (out[control + slot] != 0xFF) return fail();
      out[control + slot] = tag;
      if (capacity + slot < control_len) out[control + capacity + slot] = tag;
      store<std::uint32_t>(out.data() + control - 4 * (slot + 1), i);
    }
    // Long path texts, then the entries.
    std::vector<std::size_t> text_pos(n, 0);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (paths[i].size() <= 8) continue;
      text_pos[i] = out.size();
      out.insert(out.end(), paths[i].begin(), paths[i].end());
    }
    pad4(out);
    entries = out.size();
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t at = out.size();
      std::int32_t off = 0;
      if (paths[i].size() > 8) {
        auto r = rel(text_pos[i], at);
        if (!r) return fail();
        off = *r;
      }
      const auto bytes = encode_meta_string(paths[i], off);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }

  // 3. Stale document numbers.
  pad4(out);
  const std::size_t stale = out.size();
  for (DocId d : in.stale_doc_ids) append<std::uint32_t>(out, d);

  // 4. Root.
  const std::size_t root = out.size();
  out.resize(root + kMetadataRootSize, 0);
  std::uint8_t* r = out.data() + root;
  std::memcpy(r, in.commit_sha.data(), 20);
  {
    std::int32_t off = 0;
    if (in.hasher_id.size() > 8) {
      auto o = rel(hasher_text, root + 20);
      if (!o) return fail();
      off = *o;
    }
    const auto bytes = encode_meta_string(in.hasher_id, off);
    std::memcpy(r + 20, bytes.data(), 8);
  }
  if (n == 0) {
    store<std::int32_t>(r + 28, 1);
  } else {
    auto o = rel(control, root + 28);
    if (!o) return fail();
    store<std::int32_t>(r + 28, *o);
  }
  store<std::uint32_t>(r + 32, n);
  store<std::uint32_t>(r + 36, capacity);
  auto eo = rel(entries, root + 40);
  auto so = rel(stale, root + 68);
  if (!eo || !so || in.stale_doc_ids.size() > std::numeric_limits<std::uint32_t>::max())
    return fail();
  store<std::int32_t>(r + 40, *eo);
  if (in.parent_sha) {
    r[44] = 1;
    std::memcpy(r + 45, in.parent_sha->data(), 20);
  }
  store<std::int32_t>(r + 68, *so);
  store<std::uint32_t>(r + 72, static_cast<std::uint32_t>(in.stale_doc_ids.size()));
  return out;
}

// ---- reading ---------------------------------------------------------------

std::string_view IndexMetadataView::read_string(std::size_t pos) const {
  const std::uint8_t* p = record_.data() + pos;
  if (p[0] >= 0x80 && p[0] <= 0xBF) {
    const auto word = load<std::uint32_t>(p);
    const std::size_t len = (word & 0x3F) | (std::size_t{word >> 8} << 6);
    const auto off = load<std::int32_t>(p + 4);
    return std::string_view(reinterpret_cast<const char*>(record_.data() + pos + off), len);
  }
  std::size_t len = 0;
  while (len < 8 && p[len] != 0xFF) ++len;
  return std::string_view(reinterpret_cast<const char*>(p), len);
}

std::expected<IndexMetadataView, IndexError> IndexMetadataView::open(
    std::span<const std::uint8_t> record) {
  const std::size_t size = record.size();
  if (size < kMetadataRootSize || reinterpret_cast<std::uintptr_t>(record.data()) % 4 != 0)
    return std::unexpected(metadata_error());
  IndexMetadataView v;
  v.record_ = record;
  v.root_ = size - kMetadataRootSize;
  if (v.root_ % 4 != 0) return std::unexpected(metadata_error());
  const std::uint8_t* r = record.data() + v.root_;

  // Target of a relative offset stored at `field`, if it lies within
  // [0, size - len] and is aligned to `align`.
  auto target = [&](std::size_t field, std::uint64_t len,
                    std::size_t align) -> std::optional<std::size_t> {
    const auto off = load<std::int32_t>(record.data() + field);
    const std::int64_t t = static_cast<std::int64_t>(field) + off;
    if (t < 0 || static_cast<std::uint64_t>(t) > size || len > size - static_cast<std::uint64_t>(t))
      return std::nullopt;
    if (static_cast<std::size_t>(t) % align != 0) return std::nullopt;
    return static_cast<std::size_t>(t);
  };
  auto valid_string = [&](std::size_t pos) {
    const std::uint8_t* p = record.data() + pos;
    if (p[0] >= 0x80 && p[0] <= 0xBF) {
      const auto word = load<std::uint32_t>(p);
      const std::uint64_t len = (word & 0x3F) | (std::uint64_t{word >> 8} << 6);
      const auto off = load<std::int32_t>(p + 4);
      const std::int64_t t = static_cast<std::int64_t>(pos) + off;
      if (t < 0 || static_cast<std::uint64_t>(t) > size || len > size - static_cast<std::uint64_t>(t))
        return false;
      return base::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(record.data() + t), len));
    }
    return base::is_valid_utf8(v.read_string(pos));
  };

  if (!valid_string(v.root_ + 20)) return std::unexpected(metadata_error());

  v.doc_count_ = load<std::uint32_t>(r + 32);
  v.capacity_ = load<std::uint32_t>(r + 36);
  if (v.capacity_ == 0) {
    if (v.doc_count_ != 0) return std::unexpected(metadata_error());
    auto e = target(v.root_ + 40, 0, 4);
    if (!e) return std::unexpected(metadata_error());
    v.entries_ = *e;
  } else {
    if (v.doc_count_ >= v.capacity_) return std::unexpected(metadata_error());
    const std::uint64_t groups = path_set_group_capacity(v.capacity_);
    if (groups < v.capacity_) return std::unexpected(metadata_error());  // wrapped
    const std::uint64_t control_len = groups + 15;
    auto c = target(v.root_ + 28, control_len, 1);
    if (!c || *c < std::uint64_t{4} * v.capacity_ || *c % 4 != 0)
      return std::unexpected(metadata_error());
    v.control_ = *c;
    auto e = target(v.root_ + 40, std::uint64_t{8} * v.doc_count_, 4);
    if (!e) return std::unexpected(metadata_error());
    v.entries_ = *e;
    const std::uint8_t* ctrl = record.data() + v.control_;
    std::uint64_t occupied = 0;
    for (std::uint64_t s = 0; s < v.capacity_; ++s) {
      if (ctrl[s] == 0xFF) continue;
      if (ctrl[s] & 0x80) return std::unexpected(metadata_error());
      ++occupied;
      const auto index = load<std::uint32_t>(ctrl - 4 * (s + 1));
      if (index >= v.doc_count_) return std::unexpected(metadata_error());
    }
    if (occupied != v.doc_count_) return std::unexpected(metadata_error());
    for (std::uint64_t p = v.capacity_; p < control_len; ++p) {
      const std::uint64_t s = p - v.capacity_;
      const std::uint8_t expected = s < v.capacity_ ? ctrl[s] : 0xFF;
      if (ctrl[p] != expected) return std::unexpected(metadata_error());
    }
    for (std::uint32_t i = 0; i < v.doc_count_; ++i)
      if (!valid_string(v.entries_ + std::size_t{8} * i)) return std::unexpected(metadata_error());
  }

  if (r[44] > 1) return std::unexpected(metadata_error());
  v.stale_count_ = load<std::uint32_t>(r + 72);
  auto s = target(v.root_ + 68, std::uint64_t{4} * v.stale_count_, 4);
  if (!s) return std::unexpected(metadata_error());
  v.stale_ = *s;
  return v;
}

CommitSha IndexMetadataView::commit_sha() const {
  CommitSha sha;
  std::memcpy(sha.data(), record_.data() + root_, 20);
  return sha;
}

std::string_view IndexMetadataView::hasher_id() const { return read_string(root_ + 20); }

std::string_view IndexMetadataView::document(std::uint32_t i) const {
  return read_string(entries_ + std::size_t{8} * i);
}

std::optional<DocId> IndexMetadataView::find_document(std::string_view path) const {
  if (capacity_ == 0) return std::nullopt;
  const std::uint64_t h = fx_hash(path);
  const auto tag = static_cast<std::uint8_t>(h >> 57);
  const std::uint64_t groups = path_set_group_capacity(capacity_);
  const std::uint64_t mask = probe_mask(groups);
  const std::uint8_t* ctrl = record_.data() + control_;
  std::uint64_t pos = h % capacity_;
  // Validation guarantees an empty slot, so the probe ends; the bound is a
  // second line of defence.
  for (std::uint64_t k = 0; k <= mask;) {
    bool has_empty = false;
    for (std::uint64_t j = 0; j < 16; ++j) {
      const std::uint8_t b = ctrl[pos + j];
      if (b & 0x80) has_empty = true;
      if (b != tag) continue;
      const std::uint64_t slot = (pos + j) % capacity_;
      const auto index = load<std::uint32_t>(ctrl - 4 * (slot + 1));
      if (index < doc_count_ && document(index) == path) return index;
    }
    if (has_empty) return std::nullopt;
    do {
      ++k;
      pos = (pos + 16 * k) & mask;
    } while (pos >= groups);
  }
  return std::nullopt;
}

std::optional<CommitSha> IndexMetadataView::parent_sha() const {
  const std::uint8_t* r = record_.data() + root_;
  if (r[44] == 0) return std::nullopt;
  CommitSha sha;
  std::memcpy(sha.data(), r + 45, 20);
  return sha;
}

std::vector<DocId> IndexMetadataView::stale_doc_ids() const {
  std::vector<DocId> ids(stale_count_);
  if (stale_count_ != 0) std::memcpy(ids.data(), record_.data() + stale_, 4 * std::size_t{stale_count_});
  return ids;
}

}  // namespace varno::index_format
