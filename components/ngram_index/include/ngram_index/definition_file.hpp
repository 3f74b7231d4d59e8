// Reading definitions.bin: an opened file is mapped read-only, validated once
// and searched in place with binary searches. Opened files live in one
// process-wide cache of at most 32 files, most recently used first, keyed by
// path; a cache hit is served only while the file at that path is still the
// one that was mapped (same device, inode, size and modification time), so a
// file replaced at the same path is opened afresh.
//
// Thread safety: every function may be called from any thread. The cache's
// mutex serialises opening; lookups search their mapping without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ngram_index/definition_index.hpp"
#include "ngram_index/index_error.hpp"

namespace varno {

// At most this many definition files stay open in the process-wide cache.
inline constexpr std::size_t kDefinitionFileCacheCapacity = 32;

// One opened, validated definitions.bin. Immutable; shared by the cache and
// the lookups that use it. Unmapped and closed with its last reference.
class DefinitionFile {
 public:
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };

  DefinitionFile(int fd, const std::uint8_t* data, std::size_t size, std::size_t root,
                 Identity identity);
  ~DefinitionFile();
  DefinitionFile(const DefinitionFile&) = delete;
  DefinitionFile& operator=(const DefinitionFile&) = delete;

  // Up to `limit` stored occurrences of `name` are examined, in stored order
  // (by document, line, column); those naming an unknown document or kind are
  // skipped but still count against the limit.
  std::vector<DefinitionOccurrence> find(std::string_view name, std::size_t limit) const;
  // As `find`, over only the occurrences in document `doc`.
  std::vector<DefinitionOccurrence> find_in_document(std::string_view name, DocId doc,
                                                     std::size_t limit) const;

  const Identity& identity() const { return identity_; }

 private:
  struct Span {
    const std::uint8_t* begin;
    std::size_t count;
  };
  std::optional<Span> occurrences_of(std::string_view name) const;
  std::vector<DefinitionOccurrence> collect(Span list, std::size_t limit) const;

  int fd_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t root_;
  Identity identity_;
};

// Opens `path` through the process-wide cache. A failed open caches nothing.
// Errors: "failed to open definition index" and "failed to mmap definition
// index" over the system error, "failed to deserialize definition index" and
// "unsupported definition index version".
std::expected<std::shared_ptr<const DefinitionFile>, IndexError> open_definition_file(
    const std::filesystem::path& path);

// Whether the cache holds an open file for a path equal to `path` that is
// still the file at that path. Opens nothing; leaves the cache's order alone.
bool is_definition_file_open(const std::filesystem::path& path);

// Whether two paths name the same cache entry: equal bytes, or the same
// components (a doubled or trailing "/" makes no difference). Lexical only.
bool same_definition_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The lookups of one index directory, whose sidecar path is
// `definitions_path` (none when it has no sidecar: every lookup is empty).
// Document numbers are the directory's own. Errors are those of opening.
std::expected<std::vector<DefinitionOccurrence>, IndexError> find_definitions(
    const std::optional<std::filesystem::path>& definitions_path, std::string_view name,
    std::size_t limit);
std::expected<std::vector<DefinitionOccurrence>, IndexError> find_definitions_in_document(
    const std::optional<std::filesystem::path>& definitions_path, std::string_view name, DocId doc,
    std::size_t limit);

}  // namespace varno
