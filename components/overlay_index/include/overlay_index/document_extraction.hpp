// Reading one overlay document of an in-memory index: from the worktree, or
// in bare mode from a commit's tree. A document qualifies when it is a
// regular file (or blob) of at most git::MAX_FILE_LEN bytes, valid UTF-8, and the
// text rule accepts it; its keys are then filed under its overlay slot.
//
// Worktree reads stay inside the workspace root: a path with an absolute,
// "." or ".." component is refused, and a symbolic link is followed only
// when its target resolves under the root.
//
// Thread safety: runs on many workers at once for different slots of one
// index; writes only through the overlay's per-key locks and, when the index
// keeps definitions, under its definitions mutex.
#pragma once

#include <git2.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index_build/definition_extraction.hpp"
#include "ngram_index/index_error.hpp"
#include "ngram_index/ngram.hpp"
#include "git_access/repo_access.hpp"

namespace varno {

class Index;

struct DocumentOutcome {
  enum class Kind { Added, NotAdded, Error };
  Kind kind = Kind::NotAdded;
  std::optional<IndexError> error;  // set for Error

  static DocumentOutcome added() { return {Kind::Added, std::nullopt}; }
  static DocumentOutcome not_added() { return {Kind::NotAdded, std::nullopt}; }
  static DocumentOutcome failed(IndexError e) { return {Kind::Error, std::move(e)}; }
};

// Reads `path` (repository-relative, "/"-separated) and files it under
// `slot`. With `tree` (looked up in `repository`, the worker's own handle)
// the document is read from that tree, else from the index's root.
DocumentOutcome extract_document(Index& index, std::vector<NgramKey>& scratch, DefinitionParserCache& cache,
                                 std::string_view path, std::uint32_t slot, git_repository* repository,
                                 const git_tree* tree);

// A blob's bytes as text; the bytes back as the error when not valid UTF-8.
std::expected<std::string, std::string> blob_as_text(std::string bytes);

// Lines of an owned byte buffer, each with its "\n" (the last may lack it).
class BlobReader {
 public:
  explicit BlobReader(std::string bytes) : bytes_(std::move(bytes)) {}
  // The next line, a view valid while the reader lives; none at the end.
  std::optional<std::string_view> next_line();

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

BlobReader blob_reader(std::string bytes);

// Whether a repository-relative path is safe to join to a root: relative,
// no empty, "." or ".." components.
bool is_contained_relative_path(std::string_view path);

}  // namespace varno
