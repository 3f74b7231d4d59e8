#include "overlay_index/document_extraction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/file.hpp"
#include "base/open_beneath.hpp"
#include "base/utf8.hpp"
#include "memory_index_access.hpp"
#include "git_access/blob.hpp"
#include "git_access/git_repository.hpp"
#include "overlay_index/memory_index.hpp"
#include "index_build/definition_extraction.hpp"

namespace varno {

namespace {

constexpr std::size_t kReadBufferBytes = 8192;

// Reads stop one byte past the size limit: a file that grew past it while
// being read is seen as too large without reading the rest.
std::size_t read_size(std::size_t total) {
  return std::min(kReadBufferBytes, git::MAX_FILE_LEN + 1 - std::min(total, git::MAX_FILE_LEN + 1));
}

// Files the accepted keys (and definitions) of a whole text under `slot`.
DocumentOutcome file_text(Index& index, std::vector<NgramKey>& scratch, DefinitionParserCache& cache,
                          std::string_view path, std::uint32_t slot, std::string_view text) {
  OverlayAccess overlay{index};
  if (!overlay.ngrams().document_keys(text, scratch)) return DocumentOutcome::not_added();
  overlay.ngrams().insert_ordered(scratch, slot);
  overlay.count_postings(slot, scratch.size());
  if (DefinitionIndex* definitions = index.definitions()) {
    // Parsed outside the lock, so that workers parse at once.
    auto extracted = extract_document_definitions(cache, path, text);
    std::lock_guard lock(index.definitions_mutex());
    definitions->add_definitions(std::move(extracted), slot);
  }
  return DocumentOutcome::added();
}

DocumentOutcome file_keys(Index& index, std::vector<NgramKey>& scratch, std::uint32_t slot) {
  OverlayAccess overlay{index};
  overlay.ngrams().insert_ordered(scratch, slot);
  overlay.count_postings(slot, scratch.size());
  return DocumentOutcome::added();
}

// Files a document held whole in memory (a blob, a link's text).
DocumentOutcome file_bytes(Index& index, std::vector<NgramKey>& scratch, DefinitionParserCache& cache,
                           std::string_view path, std::uint32_t slot, std::string bytes) {
  if (index.definitions() != nullptr) {
    auto text = blob_as_text(std::move(bytes));
    if (!text) return DocumentOutcome::not_added();
    return file_text(index, scratch, cache, path, slot, *text);
  }

  TextRuleAccumulator rule(index.overlay_ngrams().hasher(), scratch);
  BlobReader reader = blob_reader(std::move(bytes));
  while (auto line = reader.next_line()) {
    if (!base::is_valid_utf8(*line)) return DocumentOutcome::not_added();
    rule.add_line(TextRuleAccumulator::strip_line_end(*line));
  }
  if (!rule.finish()) return DocumentOutcome::not_added();
  return file_keys(index, scratch, slot);
}

DocumentOutcome extract_worktree(Index& index, std::vector<NgramKey>& scratch, DefinitionParserCache& cache,
                                 std::string_view path, std::uint32_t slot) {
  if (!is_contained_relative_path(path)) return DocumentOutcome::not_added();
  // A link is never followed: it may point anywhere, and git holds it as
  // its text, so its document is that text, as in a commit. A path through a
  // link is not in the workspace.
  base::UniqueFd root(::open(index.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return DocumentOutcome::not_added();
  // Non-blocking: the path may be a FIFO.
  auto opened = base::open_beneath(root.get(), path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!opened && opened.error() == ELOOP) {
    auto link = base::read_link_beneath(root.get(), path);
    if (!link) return DocumentOutcome::not_added();
    return file_bytes(index, scratch, cache, path, slot, std::move(link->text));
  }
  if (!opened && (opened.error() == ENOENT || opened.error() == ENOTDIR)) return DocumentOutcome::not_added();
  if (!opened)
    return DocumentOutcome::failed(IndexError::io_errno(opened.error()).context("failed to open document"));
  base::UniqueFd file = std::move(*opened);
  struct stat st{};
  if (::fstat(file.get(), &st) != 0)
    return DocumentOutcome::failed(IndexError::io_errno(errno).context("failed to read document metadata"));
  if (!S_ISREG(st.st_mode)) return DocumentOutcome::not_added();
  if (static_cast<std::uint64_t>(st.st_size) > git::MAX_FILE_LEN) return DocumentOutcome::not_added();

  char buffer[kReadBufferBytes];
  std::size_t total = 0;

  if (index.definitions() != nullptr) {
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    for (;;) {
      const ssize_t n = ::read(file.get(), buffer, read_size(total));
      if (n < 0) {
        if (errno == EINTR) continue;
        return DocumentOutcome::failed(IndexError::io_errno(errno).context("failed to read document"));
      }
      if (n == 0) break;
      total += static_cast<std::size_t>(n);
      // A file that grew past the limit while being read is too large.
      if (total > git::MAX_FILE_LEN) return DocumentOutcome::not_added();
      text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!base::is_valid_utf8(text)) return DocumentOutcome::failed(IndexError::other("stream did not contain valid UTF-8"));
    return file_text(index, scratch, cache, path, slot, text);
  }

  TextRuleAccumulator rule(index.overlay_ngrams().hasher(), scratch);
  std::string line;
  auto take_line = [&]() -> bool {
    if (!base::is_valid_utf8(line)) return false;
    rule.add_line(TextRuleAccumulator::strip_line_end(line));
    line.clear();
    return true;
  };
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, read_size(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return DocumentOutcome::not_added();
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > git::MAX_FILE_LEN) return DocumentOutcome::not_added();
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl + 1));
      chunk.remove_prefix(nl + 1);
      if (!take_line()) return DocumentOutcome::not_added();
    }
  }
  if (!line.empty() && !take_line()) return DocumentOutcome::not_added();
  if (!rule.finish()) return DocumentOutcome::not_added();
  return file_keys(index, scratch, slot);
}

DocumentOutcome extract_bare(Index& index, std::vector<NgramKey>& scratch, DefinitionParserCache& cache,
                             std::string_view path, std::uint32_t slot, git_repository* repository,
                             const git_tree* tree) {
  auto entry = git::find_tree_entry(*tree, path);
  if (!entry) return DocumentOutcome::failed(IndexError::other(entry.error().text));
  if (!*entry) return DocumentOutcome::not_added();

  std::string bytes;
  {
    auto odb = git::open_object_database(*repository);
    if (!odb) return DocumentOutcome::failed(IndexError::other(odb.error().text));
    auto blob = git::read_blob_capped(**odb, (*entry)->id);
    if (!blob) return DocumentOutcome::failed(IndexError::other(blob.error().text));
    if (!*blob) return DocumentOutcome::not_added();
    bytes = (*blob)->bytes();
  }

  return file_bytes(index, scratch, cache, path, slot, std::move(bytes));
}

}  // namespace

bool is_contained_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

DocumentOutcome extract_document(Index& index, std::vector<NgramKey>& scratch, DefinitionParserCache& cache,
                                 std::string_view path, std::uint32_t slot, git_repository* repository,
                                 const git_tree* tree) {
  if (tree != nullptr) return extract_bare(index, scratch, cache, path, slot, repository, tree);
  return extract_worktree(index, scratch, cache, path, slot);
}

std::expected<std::string, std::string> blob_as_text(std::string bytes) {
  if (!base::is_valid_utf8(bytes)) return std::unexpected(std::move(bytes));
  return bytes;
}

std::optional<std::string_view> BlobReader::next_line() {
  if (pos_ >= bytes_.size()) return std::nullopt;
  const std::size_t nl = bytes_.find('\n', pos_);
  const std::size_t end = nl == std::string::npos ? bytes_.size() : nl + 1;
  std::string_view line(bytes_.data() + pos_, end - pos_);
  pos_ = end;
  return line;
}

BlobReader blob_reader(std::string bytes) { return BlobReader(std::move(bytes)); }

}  // namespace varno
