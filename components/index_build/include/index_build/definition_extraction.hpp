// Definition extraction: finds the named definitions (functions, classes,
// types, fields, ...) of one document with a tree-sitter grammar and a fixed
// tag query per language.
//
// Extraction is best effort: anything it cannot handle (unknown extension,
// oversized or binary text, a grammar or query that does not load, a failed
// parse, a capture that does not convert) yields fewer definitions or none,
// never an error.
//
// Thread safety: `extract_definitions` has no shared state of its own. A
// `DefinitionParserCache` belongs to one thread at a time and is never shared.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ngram_index/definition_index.hpp"
#include "ngram_index/definition_record.hpp"

struct TSLanguage;

namespace varno {

// Languages that have a tag query; the value is the parser cache's key.
enum class DefinitionLanguage : std::uint8_t {
  TypeScript = 0,
  Tsx = 1,
  JavaScript = 2,
  Python = 3,
  Go = 4,
  Rust = 5,
  Java = 6,
  C = 7,
  Cpp = 8,
  CSharp = 9,
  Ruby = 10,
  Php = 11,
};
inline constexpr std::size_t kDefinitionLanguageCount = 12;

// The language of a path, chosen by the text after its last "." (ASCII
// letters compared without case); none when the extension has no query.
std::optional<DefinitionLanguage> definition_language_for_path(std::string_view path);

// The grammar of a language (the TSX grammar for `Tsx`, the PHP grammar with
// its HTML host for `Php`).
const TSLanguage* definition_grammar(DefinitionLanguage language);

// The tag query source of a language (TypeScript and TSX share one).
std::string_view definition_query_source(DefinitionLanguage language);

// A worker's parsers and compiled tag queries, one entry per language, made
// the first time the language is met and kept for the cache's life.
// Not thread-safe: owned and used by one worker thread.
class DefinitionParserCache {
 public:
  DefinitionParserCache();
  ~DefinitionParserCache();
  DefinitionParserCache(DefinitionParserCache&&) noexcept;
  DefinitionParserCache& operator=(DefinitionParserCache&&) noexcept;
  DefinitionParserCache(const DefinitionParserCache&) = delete;
  DefinitionParserCache& operator=(const DefinitionParserCache&) = delete;

  // Whether an entry for the language has been made.
  bool holds(DefinitionLanguage language) const;

  struct Entry;

 private:
  friend std::vector<Definition> extract_definitions(DefinitionParserCache&, std::string_view,
                                                     std::string_view);
  std::array<std::unique_ptr<Entry>, kDefinitionLanguageCount> entries_;
};

// Texts longer than this are not parsed.
inline constexpr std::size_t kMaxDefinitionTextBytes = 524288;

// The definitions of one document, in text order; a name range yields at most
// one definition (the pattern listed first wins). `text` should be valid
// UTF-8; captures that are not are dropped. Never fails.
std::vector<Definition> extract_definitions(DefinitionParserCache& cache, std::string_view path,
                                            std::string_view text);

// The parse half of adding a document to a definition index: touches no
// index, so concurrent adders run it outside the index's lock.
DefinitionIndex::ExtractedDocument extract_document_definitions(DefinitionParserCache& cache, std::string_view path,
                                                                std::string_view text);

// Records `doc` with the length of `text` and files the document's
// definitions under their names. `text` is valid UTF-8. Never fails: a text
// over 4 GiB is ignored, and what extraction cannot handle adds no
// definitions (the document still gets its length entry).
void add_document_definitions(DefinitionIndex& index, DefinitionParserCache& cache, std::string_view path,
                              std::string_view text, DocId doc);

}  // namespace varno
