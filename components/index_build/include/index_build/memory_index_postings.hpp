// In-memory posting lists: a sharded concurrent map from n-gram key to the
// numbers of the documents holding it, and the text rule that turns a
// document into its sorted, distinct n-gram keys.
//
// Two ways of filing, chosen by the owner: `append` (a full build: lists in
// finishing order, sorted when written) and `insert_ordered` (an overlay:
// lists strictly ascending at all times).
//
// Thread safety: `append`, `insert_ordered` and the readers may be called
// from any number of threads at once; a key is filed under its shard's write
// lock (adjacent keys of one shard under one acquisition), and no thread
// holds two shard locks at once. `clear` and `drain_sorted` need exclusive use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "ngram_index/index_format.hpp"
#include "ngram_index/ngram.hpp"

namespace varno {

// Documents whose mean line length (integer quotient) exceeds this are not
// indexed: minified or generated text.
inline constexpr std::size_t kMaxMeanLineLength = 1024;

// Frees a reader's key list that a very large document grew (it may have
// held millions of keys), so that reader threads do not each keep the
// largest document's size between documents.
void release_large_scratch(std::vector<NgramKey>& scratch);

// Accumulates a document line by line under the text rule: every line's
// sparse n-grams go into the scratch list, and `finish` decides.
class TextRuleAccumulator {
 public:
  // Clears `scratch`.
  TextRuleAccumulator(const NgramHasher& hasher, std::vector<NgramKey>& scratch);

  // One line, its line end already removed.
  void add_line(std::string_view line);
  // Splits `text` into lines ("\n", or "\r\n", ends a line; a last line
  // without one counts) and adds each.
  void add_text(std::string_view text);
  // Removes a trailing "\n" and a "\r" just before it.
  static std::string_view strip_line_end(std::string_view line);

  // True when the document is accepted: scratch then holds its keys,
  // ascending and distinct. False for no lines, no keys, or a mean line
  // length above kMaxMeanLineLength.
  bool finish();

 private:
  // Drops keys the thread's table of recent keys already holds for this
  // document: a line repeats most of its document's keys, and the sort
  // that `finish` does is far cheaper on the keys that are left.
  void drop_recent_repeats(std::size_t from);
  // Sorts the keys and drops repeats once they are many.
  void compact_if_large();
  static constexpr std::size_t kCompactKeys = std::size_t{1} << 18;

  const NgramHasher& hasher_;
  std::vector<NgramKey>& scratch_;
  std::size_t lines_ = 0;
  std::size_t total_length_ = 0;
  // This thread's table of recent keys, looked up once: in a shared
  // library every access to a thread-local is a call.
  std::uint64_t* recent_;
  std::uint32_t document_tag_;  // marks this document's entries in the table
  std::size_t compact_at_ = kCompactKeys;
};

// A growable list of document numbers holding up to 2 inline (most n-grams
// occur in one or two documents). Packed to 16 bytes, so that a hash slot
// with its key takes 20; the heap pointer is kept unaligned.
class PostingVec {
 public:
  PostingVec() = default;
  PostingVec(const PostingVec&) = delete;
  PostingVec& operator=(const PostingVec&) = delete;
  PostingVec(PostingVec&& other) noexcept;
  PostingVec& operator=(PostingVec&& other) noexcept;
  ~PostingVec() { release(); }

  std::uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const DocId* data() const;
  DocId* data() { return on_heap() ? heap() : storage_; }
  std::span<const DocId> values() const { return {data(), size_}; }

  void push_back(DocId value);
  // Inserts before the first value greater than `value`.
  void insert_ordered(DocId value);
  void clear() { release(); }
  // Keeps the first `size` values and gives back the room the rest held.
  void shrink_to(std::uint32_t size);

  // An empty list that stands for a taken one (a hash slot that lookups
  // must step over); cleared by any other use.
  void mark_removed() {
    release();
    capacity_ = 0;
  }
  bool removed() const { return capacity_ == 0; }

 private:
  static constexpr std::uint32_t kInline = 2;
  // The first heap block: the usable size of the allocator's smallest chunk.
  static constexpr std::uint32_t kFirstHeap = 6;
  bool on_heap() const { return capacity_ > kInline; }
  DocId* heap() const;
  void set_heap(DocId* p);
  void grow();
  void release();

  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInline;
  std::uint32_t storage_[kInline] = {};
};

class NgramPostingMap {
 public:
  explicit NgramPostingMap(std::unique_ptr<NgramHasher> hasher);
  ~NgramPostingMap();
  NgramPostingMap(const NgramPostingMap&) = delete;
  NgramPostingMap& operator=(const NgramPostingMap&) = delete;

  const NgramHasher& hasher() const { return *hasher_; }

  // Applies the text rule to `text`; see TextRuleAccumulator::finish.
  bool document_keys(std::string_view text, std::vector<NgramKey>& scratch) const;

  // Files `doc` under every key. Preconditions: keys distinct.
  void append(std::span<const NgramKey> keys, DocId doc);
  void insert_ordered(std::span<const NgramKey> keys, DocId doc);

  // A copy of the list of `key`; none when the key has no list.
  std::optional<std::vector<DocId>> get(NgramKey key) const;
  bool contains(NgramKey key) const;
  std::size_t key_count() const;
  // At least key_count(), at once: removed lists may be counted.
  std::size_t key_count_bound() const;

  // Removes every list.
  void clear();

  // Renumbers the documents of every list: `numbers[d]` is the new number of
  // document d, or kDroppedDocument to take it out (as is any d past the
  // end). The kept numbers must rise with d, so lists stay ascending. Lists
  // left empty are forgotten and every table is made to fit what is left.
  // Needs exclusive use. Returns the number of postings kept.
  static constexpr DocId kDroppedDocument = ~DocId{0};
  std::size_t renumber(std::span<const DocId> numbers);

  // A worker's buffer for appending filing: postings are gathered per
  // shard and filed under one lock acquisition per batch. Everything is
  // filed by `flush` or the destructor. Used by one thread at a time.
  class AppendBuffer {
   public:
    explicit AppendBuffer(NgramPostingMap& map);
    AppendBuffer(AppendBuffer&&) noexcept = default;
    AppendBuffer& operator=(AppendBuffer&&) = delete;
    ~AppendBuffer() { flush(); }

    // Preconditions: keys distinct.
    void append(std::span<const NgramKey> keys, DocId doc);
    void flush();

   private:
    void flush_shard(std::size_t shard);
    NgramPostingMap* map_;
    std::vector<std::vector<std::pair<NgramKey, DocId>>> pending_;
  };

  // Every key, ascending; the map keeps its lists.
  std::vector<NgramKey> sorted_keys() const;

  // Moves the lists out in ascending key order, one at a time, releasing
  // the map's memory as it goes; the map is empty once `next` returned
  // false. Needs the map exclusively for its whole life.
  class SortedDrain {
   public:
    explicit SortedDrain(NgramPostingMap& map) : map_(&map) {}
    // The next key and its list (`out` is replaced); false at the end.
    bool next(NgramKey& key, std::vector<DocId>& out);

   private:
    NgramPostingMap* map_;
    std::size_t shard_ = 0;
    bool started_ = false;
    std::vector<std::uint64_t> order_;  // key << 32 | slot of the current shard
    std::size_t pos_ = 0;
  };
  // The map is split into this many shards, each holding a range of keys
  // (shard i's keys all below shard i + 1's).
  static std::size_t shard_count();
  // Calls `fn(key, values)` for every list of shard `shard` in ascending key
  // order (`values` may be reordered by `fn`), then frees the shard. Shards
  // are independent: different shards may be drained on different threads
  // at once, with no other use of the map meanwhile.
  void drain_shard(std::size_t shard, const std::function<void(NgramKey, std::span<DocId>)>& fn);

  // Moves the list of `key` into `out` (cleared first) and forgets it;
  // false when the key has no list.
  bool take(NgramKey key, std::vector<DocId>& out);

 private:
  struct Shard;
  template <typename File>
  void file_keys(std::span<const NgramKey> keys, File file);
  Shard& shard_for(NgramKey key, std::uint64_t& hash) const;

  std::unique_ptr<NgramHasher> hasher_;
  std::uint64_t seed_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace varno
