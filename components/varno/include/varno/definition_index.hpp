// The in-memory definition index of a build or an overlay, and its writer,
// which lays it out as the `definitions.bin` sidecar of an index directory.
//
// Thread safety: none of its own. The holder guards a `DefinitionIndex` with
// a mutex. Parsing needs no lock: concurrent adders call
// `extract_document_definitions` outside it and `add_definitions` under it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "varno/definition_extraction.hpp"
#include "varno/index_error.hpp"
#include "varno/index_format.hpp"

namespace varno {

// One place where a name is defined; also the record lookups return.
struct DefinitionOccurrence {
  DocId doc = 0;
  std::uint32_t doc_length = 0;
  std::uint32_t start_line = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
  DefinitionKind kind{};

  friend bool operator==(const DefinitionOccurrence&, const DefinitionOccurrence&) = default;
};

// Files larger than this are dropped instead of written.
inline constexpr std::size_t kMaxDefinitionFileBytes = 268435456;

class DefinitionIndex {
 public:
  // Records `doc` with the length of `text` and files the document's
  // definitions under their names. `text` is valid UTF-8. Never fails: a
  // text over 4 GiB is ignored, and what extraction cannot handle adds no
  // definitions (the document still gets its length entry).
  void add_document(DefinitionParserCache& cache, std::string_view path, std::string_view text,
                    DocId doc);

  // The two halves of `add_document`: the parse, which touches no index,
  // and the filing of its result. Filing order does not change the file
  // written.
  struct ExtractedDocument {
    bool accepted = false;  // false for a text over 4 GiB, which is ignored
    std::uint32_t length = 0;
    std::vector<Definition> definitions;
  };
  static ExtractedDocument extract_document_definitions(DefinitionParserCache& cache, std::string_view path,
                                                        std::string_view text);
  void add_definitions(ExtractedDocument&& extracted, DocId doc);

  // Lays the index out and writes it to `path` (created with mode 0666 less
  // the umask, or truncated). Consumes the index, also on failure. Returns
  // the number of occurrences written. Errors: "failed to serialize
  // definition index", "definition index exceeds 268435456 byte limit" (in
  // both cases nothing is written) and "failed to write definition index"
  // over the system error (a partial file may remain).
  std::expected<std::uint64_t, IndexError> write_to_file(const std::filesystem::path& path) &&;

  // The file image `write_to_file` would write. Consumes the index.
  std::expected<std::vector<std::uint8_t>, IndexError> to_bytes() &&;

  const std::unordered_map<std::string, std::vector<DefinitionOccurrence>>& names() const {
    return names_;
  }
  const std::unordered_map<DocId, std::uint32_t>& documents() const { return documents_; }

 private:
  std::unordered_map<std::string, std::vector<DefinitionOccurrence>> names_;
  std::unordered_map<DocId, std::uint32_t> documents_;
};

}  // namespace varno
