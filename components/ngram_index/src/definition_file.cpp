#include "ngram_index/definition_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>
#include <string>
#include <utility>

#include "definition_layout.hpp"
#include "base/utf8.hpp"

namespace varno {

using namespace definition_layout;

namespace {

DefinitionFile::Identity identity_of(const struct stat& st) {
  return DefinitionFile::Identity{static_cast<std::uint64_t>(st.st_dev),
                                  static_cast<std::uint64_t>(st.st_ino),
                                  static_cast<std::uint64_t>(st.st_size),
                                  static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                  static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Checks the structure of a mapped file and returns its root's position.
// Every table, name and list must lie inside the file, 4-aligned where the
// format aligns it, and the out-of-line objects in file order without overlap.
std::optional<std::size_t> validate(const std::uint8_t* data, std::size_t size) {
  if (size < kRootBytes) return std::nullopt;
  const std::size_t root = size - kRootBytes;
  if (root % 4 != 0) return std::nullopt;
  const std::uint8_t* r = data + root;
  const auto iroot = static_cast<std::int64_t>(root);

  const std::int64_t docs = iroot + 4 + load_i32(r + 4);
  const std::uint64_t doc_count = load_u32(r + 8);
  if (docs < 0 || docs > iroot || docs % 4 != 0) return std::nullopt;
  const std::int64_t docs_end = docs + static_cast<std::int64_t>(kDocumentEntryBytes * doc_count);
  if (docs_end > iroot) return std::nullopt;

  const std::int64_t names = iroot + 12 + load_i32(r + 12);
  const std::uint64_t name_count = load_u32(r + 16);
  if (names < docs_end || names % 4 != 0) return std::nullopt;
  if (names + static_cast<std::int64_t>(kNameEntryBytes * name_count) > iroot) return std::nullopt;

  std::int64_t lower = docs_end;
  const std::int64_t upper = names;
  for (std::uint64_t i = 0; i < name_count; ++i) {
    const std::int64_t entry_pos = names + static_cast<std::int64_t>(kNameEntryBytes * i);
    const std::uint8_t* entry = data + entry_pos;
    if (is_out_of_line_name(entry)) {
      const std::int64_t length = out_of_line_name_length(entry);
      if (length <= static_cast<std::int64_t>(kInlineNameBytes)) return std::nullopt;
      const std::int64_t start = entry_pos + load_i32(entry + 4);
      if (start < lower || start + length > upper) return std::nullopt;
      const std::string_view text(reinterpret_cast<const char*>(data + start),
                                  static_cast<std::size_t>(length));
      if (!base::is_valid_utf8(text)) return std::nullopt;
      lower = start + length;
    } else {
      const std::string_view text(reinterpret_cast<const char*>(entry), inline_name_length(entry));
      if (!base::is_valid_utf8(text)) return std::nullopt;
    }
    const std::int64_t list = entry_pos + 8 + load_i32(entry + 8);
    const std::int64_t list_count = load_u32(entry + 12);
    if (list % 4 != 0 || list < lower) return std::nullopt;
    const std::int64_t list_end = list + static_cast<std::int64_t>(kOccurrenceBytes) * list_count;
    if (list_end > upper) return std::nullopt;
    lower = list_end;
  }
  return root;
}

struct CacheEntry {
  std::filesystem::path path;
  std::shared_ptr<const DefinitionFile> file;
};

struct DefinitionFileCache {
  std::mutex mutex;
  std::list<CacheEntry> entries;  // most recently used first
};

DefinitionFileCache& definition_file_cache() {
  static DefinitionFileCache* cache = new DefinitionFileCache;  // lives for the process
  return *cache;
}

// Whether the file at `path` is still the one that was mapped.
bool still_current(const std::filesystem::path& path, const DefinitionFile& file) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && identity_of(st) == file.identity();
}

std::expected<std::shared_ptr<const DefinitionFile>, IndexError> map_definition_file(
    const std::filesystem::path& path) {
  const auto open_error = [](int err) {
    return IndexError::io_errno(err).context("failed to open definition index");
  };
  const auto unsound = [] { return IndexError::format("failed to deserialize definition index"); };
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(open_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(open_error(err));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // An empty mapping is impossible, and a file this short is unsound anyway.
  if (size < kRootBytes) {
    ::close(fd);
    return std::unexpected(unsound());
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IndexError::io_errno(err).context("failed to mmap definition index"));
  }
  const auto* data = static_cast<const std::uint8_t*>(mapped);
  const auto unmap_and_close = [&] {
    ::munmap(mapped, size);
    ::close(fd);
  };
  const auto root = validate(data, size);
  if (!root) {
    unmap_and_close();
    return std::unexpected(unsound());
  }
  if (load_u32(data + *root) != kDefinitionFileVersion) {
    unmap_and_close();
    return std::unexpected(IndexError::format("unsupported definition index version"));
  }
  return std::make_shared<const DefinitionFile>(fd, data, size, *root, identity_of(st));
}

struct PathShape {
  bool absolute = false;
  std::vector<std::string_view> components;
  friend bool operator==(const PathShape&, const PathShape&) = default;
};

PathShape shape_of(std::string_view path) {
  PathShape shape;
  shape.absolute = !path.empty() && path.front() == '/';
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    // "." only counts at the start of a relative path.
    const bool leading_dot = part == "." && !shape.absolute && shape.components.empty() && pos == 0;
    if (!part.empty() && (part != "." || leading_dot)) shape.components.push_back(part);
    pos = next + 1;
  }
  return shape;
}

}  // namespace

DefinitionFile::DefinitionFile(int fd, const std::uint8_t* data, std::size_t size, std::size_t root,
                               Identity identity)
    : fd_(fd), data_(data), size_(size), root_(root), identity_(identity) {}

DefinitionFile::~DefinitionFile() {
  ::munmap(const_cast<std::uint8_t*>(data_), size_);
  ::close(fd_);
}

std::optional<DefinitionFile::Span> DefinitionFile::occurrences_of(std::string_view name) const {
  const std::uint8_t* root = data_ + root_;
  const std::uint8_t* table = root + 12 + load_i32(root + 12);
  std::size_t lo = 0, hi = load_u32(root + 16);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::uint8_t* entry = table + kNameEntryBytes * mid;
    std::string_view stored;
    if (is_out_of_line_name(entry))
      stored = std::string_view(reinterpret_cast<const char*>(entry + load_i32(entry + 4)),
                                out_of_line_name_length(entry));
    else
      stored = std::string_view(reinterpret_cast<const char*>(entry), inline_name_length(entry));
    const int order = stored.compare(name);
    if (order == 0) return Span{entry + 8 + load_i32(entry + 8), load_u32(entry + 12)};
    if (order < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

std::vector<DefinitionOccurrence> DefinitionFile::collect(Span list, std::size_t limit) const {
  std::vector<DefinitionOccurrence> out;
  const std::uint8_t* root = data_ + root_;
  const std::uint8_t* docs = root + 4 + load_i32(root + 4);
  const std::size_t doc_count = load_u32(root + 8);
  const std::size_t examined = std::min(limit, list.count);
  out.reserve(examined);
  for (std::size_t i = 0; i < examined; ++i) {
    const std::uint8_t* occ = list.begin + kOccurrenceBytes * i;
    const DocId doc = load_u32(occ);
    std::size_t lo = 0, hi = doc_count;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (load_u32(docs + kDocumentEntryBytes * mid) < doc)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == doc_count || load_u32(docs + kDocumentEntryBytes * lo) != doc) continue;
    const unsigned kind = occ[20];
    if (kind < 1 || kind > kDefinitionKindCount) continue;
    out.push_back(DefinitionOccurrence{doc, load_u32(docs + kDocumentEntryBytes * lo + 4),
                                       load_u32(occ + 4), load_u32(occ + 8), load_u32(occ + 12),
                                       load_u32(occ + 16), static_cast<DefinitionKind>(kind - 1)});
  }
  return out;
}

std::vector<DefinitionOccurrence> DefinitionFile::find(std::string_view name,
                                                       std::size_t limit) const {
  if (limit == 0) return {};
  const auto list = occurrences_of(name);
  if (!list) return {};
  return collect(*list, limit);
}

std::vector<DefinitionOccurrence> DefinitionFile::find_in_document(std::string_view name, DocId doc,
                                                                   std::size_t limit) const {
  if (limit == 0) return {};
  const auto list = occurrences_of(name);
  if (!list) return {};
  const auto doc_at = [&](std::size_t i) { return load_u32(list->begin + kOccurrenceBytes * i); };
  const auto bound = [&](auto below) {
    std::size_t lo = 0, hi = list->count;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (below(doc_at(mid)))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };
  const std::size_t first = bound([&](DocId d) { return d < doc; });
  const std::size_t last = bound([&](DocId d) { return d <= doc; });
  if (first >= last) return {};
  return collect(Span{list->begin + kOccurrenceBytes * first, last - first}, limit);
}

bool same_definition_file_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native() || shape_of(a.native()) == shape_of(b.native());
}

std::expected<std::shared_ptr<const DefinitionFile>, IndexError> open_definition_file(
    const std::filesystem::path& path) {
  DefinitionFileCache& cache = definition_file_cache();
  std::lock_guard lock(cache.mutex);
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
    if (!same_definition_file_path(it->path, path)) continue;
    if (still_current(path, *it->file)) {
      cache.entries.splice(cache.entries.begin(), cache.entries, it);
      return cache.entries.front().file;
    }
    // Replaced or removed since it was mapped: never serve the old mapping.
    cache.entries.erase(it);
    break;
  }
  auto file = map_definition_file(path);
  if (!file) return std::unexpected(file.error());
  cache.entries.push_front(CacheEntry{path, *file});
  while (cache.entries.size() > kDefinitionFileCacheCapacity) cache.entries.pop_back();
  return std::move(*file);
}

bool is_definition_file_open(const std::filesystem::path& path) {
  DefinitionFileCache& cache = definition_file_cache();
  std::lock_guard lock(cache.mutex);
  for (const CacheEntry& entry : cache.entries)
    if (same_definition_file_path(entry.path, path)) return still_current(path, *entry.file);
  return false;
}

std::expected<std::vector<DefinitionOccurrence>, IndexError> find_definitions(
    const std::optional<std::filesystem::path>& definitions_path, std::string_view name,
    std::size_t limit) {
  if (!definitions_path) return std::vector<DefinitionOccurrence>{};
  auto file = open_definition_file(*definitions_path);
  if (!file) return std::unexpected(file.error());
  return (*file)->find(name, limit);
}

std::expected<std::vector<DefinitionOccurrence>, IndexError> find_definitions_in_document(
    const std::optional<std::filesystem::path>& definitions_path, std::string_view name, DocId doc,
    std::size_t limit) {
  if (!definitions_path) return std::vector<DefinitionOccurrence>{};
  auto file = open_definition_file(*definitions_path);
  if (!file) return std::unexpected(file.error());
  return (*file)->find_in_document(name, doc, limit);
}

}  // namespace varno
