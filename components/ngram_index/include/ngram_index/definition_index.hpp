// The in-memory definition index of a build or an overlay, and its writer,
// which lays it out as the `definitions.bin` sidecar of an index directory.
//
// Thread safety: none of its own. The holder guards a `DefinitionIndex` with
// a mutex. Parsing needs no lock: concurrent adders parse outside it and call
// `add_definitions` under it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ngram_index/definition_record.hpp"
#include "ngram_index/index_error.hpp"
#include "ngram_index/index_format.hpp"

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
  // A document's parse result (made by the definition extraction of the
  // index build), filed by `add_definitions`. Filing order does not change
  // the file written.
  struct ExtractedDocument {
    bool accepted = false;  // false for a text over 4 GiB, which is ignored
    std::uint32_t length = 0;
    std::vector<Definition> definitions;
  };
  void add_definitions(ExtractedDocument&& extracted, DocId doc);

  // Renumbers the documents: `numbers[d]` is the new number of document d;
  // a document numbered `dropped` (as any d past the end) loses its records.
  void renumber_documents(std::span<const DocId> numbers, DocId dropped);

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
