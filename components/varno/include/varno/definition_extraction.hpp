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

// Definition kinds, named after the queries' capture names and numbered in
// their alphabetical order. The numbers are stored in definitions.bin, so
// this order is part of the file format.
enum class DefinitionKind : std::uint8_t {
  annotation = 0,
  class_ = 1,
  constant = 2,
  constructor = 3,
  delegate = 4,
  enum_ = 5,
  enum_member = 6,
  field = 7,
  function = 8,
  interface = 9,
  macro = 10,
  method = 11,
  module = 12,
  namespace_ = 13,
  property = 14,
  record = 15,
  struct_ = 16,
  trait = 17,
  type = 18,
  union_ = 19,
  variable = 20,
};
inline constexpr std::size_t kDefinitionKindCount = 21;

// The capture name of a kind ("class", "enum_member", ...).
std::string_view definition_kind_name(DefinitionKind kind);
// Exact, case-sensitive capture name to kind; none for any other name.
std::optional<DefinitionKind> definition_kind_from_name(std::string_view name);

// One definition of one document. Lines are 0-based and counted by "\n";
// columns are UTF-16 code units from the start of the line.
struct Definition {
  std::string name;
  DefinitionKind kind{};
  std::uint32_t start_line = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;

  friend bool operator==(const Definition&, const Definition&) = default;
};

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

}  // namespace varno
