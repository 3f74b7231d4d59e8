#pragma once
// The engine side of the chunker module: parsing a file through the language
// pools on the runtime, the owned form of a parsed file, edits given in UTF-16
// code units. Nothing here touches Node-API.
//
// Thread safety: ParsedFile is immutable once made and may be read from any
// thread; parse_rope_file runs on any worker of the runtime.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "tree_chunk/router.hpp"
#include "tree_chunk/types.hpp"

namespace chunker {

using tree_chunk::Error;

// One parsed file, owned as a unit. `ops` borrows `rope` and `file_path`,
// which sit in allocations of their own so the unit can move; members are
// destroyed in reverse order: ops, rope, file_path, file_type.
struct OwnedFileTreeOps {
  std::string file_type;
  std::unique_ptr<std::string> file_path;
  std::unique_ptr<tree_chunk::Rope> rope;
  std::unique_ptr<tree_chunk::FileTreeOps> ops;
};

struct ParsedFile {
  std::shared_ptr<const tree_chunk::MutFileTreeManager> manager;
  OwnedFileTreeOps owned;
  bool use_tabs = false;
};

// Borrows a parser of the file type's pool (waiting without a time limit and
// without holding a thread), parses on the blocking pool of the runtime the
// task runs on and returns the parser at once. A shut-down of the runtime
// stops a running parse through its cancellation flag. Must run as a task of
// a base::rt::Runtime.
base::rt::Task<std::expected<ParsedFile, Error>> parse_rope_file(
    std::shared_ptr<const tree_chunk::DynPoolManager> pools, std::string file_type, std::string path,
    tree_chunk::Rope rope);

// One edit: `range_offset` and `range_length` count UTF-16 code units.
struct FileChange {
  std::string text;
  uint32_t range_offset = 0;
  uint32_t range_length = 0;
};

// "Utf16 code-unit index out of bounds: ..." for an offset past the text.
std::string utf16_bounds_text(uint64_t index, size_t utf16_len);

// Applies the changes in order, each to the text the previous ones left.
// Only the pieces of the rope an edit touches are copied.
std::expected<tree_chunk::Rope, Error> apply_changes(tree_chunk::Rope text, const std::vector<FileChange>& changes);

// The byte offset of a UTF-16 offset; offsets inside a surrogate pair map to
// the start of their character.
std::expected<size_t, Error> utf16_to_byte(const tree_chunk::Rope& text, uint64_t utf16);

}  // namespace chunker
