#include "index_build/definition_extraction.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <tuple>

#include "base/utf8.hpp"

namespace varno {
namespace {


struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct QueryDeleter {
  void operator()(TSQuery* q) const { ts_query_delete(q); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
struct CursorDeleter {
  void operator()(TSQueryCursor* c) const { ts_query_cursor_delete(c); }
};

bool grammar_abi_accepted(const TSLanguage* grammar) {
  const std::uint32_t abi = ts_language_abi_version(grammar);
  return abi == 13 || abi == 14;
}

bool is_continuation_byte(unsigned char b) { return (b & 0xC0) == 0x80; }

bool on_char_boundary(std::string_view text, std::size_t pos) {
  return pos == text.size() || (pos < text.size() && !is_continuation_byte(static_cast<unsigned char>(text[pos])));
}

// UTF-16 code units of text[from, to); both ends on character boundaries.
std::uint64_t utf16_units(std::string_view text, std::size_t from, std::size_t to) {
  std::uint64_t units = 0;
  for (std::size_t i = from; i < to; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (is_continuation_byte(b)) continue;
    units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Converts (row, byte) to a UTF-16 column; none when the row is unknown, the
// byte lies before its line, a boundary splits a character or the count does
// not fit in 32 bits.
std::optional<std::uint32_t> utf16_column(std::string_view text,
                                          const std::vector<std::size_t>& line_starts,
                                          std::uint32_t row, std::size_t byte) {
  if (row >= line_starts.size()) return std::nullopt;
  const std::size_t line_start = line_starts[row];
  if (line_start > byte || byte > text.size()) return std::nullopt;
  if (!on_char_boundary(text, line_start) || !on_char_boundary(text, byte)) return std::nullopt;
  const std::uint64_t units = utf16_units(text, line_start, byte);
  if (units > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(units);
}

}  // namespace

struct DefinitionParserCache::Entry {
  std::unique_ptr<TSParser, ParserDeleter> parser;
  std::unique_ptr<TSQuery, QueryDeleter> query;
  // Kind of each capture index of the query (none for other capture names).
  std::vector<std::optional<DefinitionKind>> capture_kinds;
};

DefinitionParserCache::DefinitionParserCache() = default;
DefinitionParserCache::~DefinitionParserCache() = default;
DefinitionParserCache::DefinitionParserCache(DefinitionParserCache&&) noexcept = default;
DefinitionParserCache& DefinitionParserCache::operator=(DefinitionParserCache&&) noexcept = default;

bool DefinitionParserCache::holds(DefinitionLanguage language) const {
  return entries_[static_cast<std::size_t>(language)] != nullptr;
}

std::optional<DefinitionLanguage> definition_language_for_path(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view raw = path.substr(dot + 1);
  if (raw.empty() || raw.size() > 4) return std::nullopt;
  std::string ext(raw);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  using L = DefinitionLanguage;
  struct Mapping {
    std::string_view ext;
    L language;
  };
  static constexpr Mapping kMappings[] = {
      {"c", L::C},          {"h", L::Cpp},        {"cc", L::Cpp},       {"hh", L::Cpp},
      {"cpp", L::Cpp},      {"cxx", L::Cpp},      {"c++", L::Cpp},      {"hpp", L::Cpp},
      {"hxx", L::Cpp},      {"h++", L::Cpp},      {"cs", L::CSharp},    {"go", L::Go},
      {"java", L::Java},    {"js", L::JavaScript}, {"mjs", L::JavaScript}, {"cjs", L::JavaScript},
      {"jsx", L::JavaScript}, {"php", L::Php},    {"py", L::Python},    {"pyi", L::Python},
      {"rb", L::Ruby},      {"rs", L::Rust},      {"ts", L::TypeScript}, {"mts", L::TypeScript},
      {"cts", L::TypeScript}, {"tsx", L::Tsx},
  };
  for (const auto& m : kMappings)
    if (m.ext == ext) return m.language;
  return std::nullopt;
}

namespace {

// Makes the parser and compiled query of a language; null when the grammar
// is refused or the query does not compile (nothing is kept then).
std::unique_ptr<DefinitionParserCache::Entry> make_entry(DefinitionLanguage language) {
  const TSLanguage* grammar = definition_grammar(language);
  if (grammar == nullptr || !grammar_abi_accepted(grammar)) return nullptr;
  auto entry = std::make_unique<DefinitionParserCache::Entry>();
  entry->parser.reset(ts_parser_new());
  if (!entry->parser || !ts_parser_set_language(entry->parser.get(), grammar)) return nullptr;

  const std::string_view source = definition_query_source(language);
  std::uint32_t error_offset = 0;
  TSQueryError error = TSQueryErrorNone;
  entry->query.reset(ts_query_new(grammar, source.data(), static_cast<std::uint32_t>(source.size()),
                                  &error_offset, &error));
  if (!entry->query || error != TSQueryErrorNone) return nullptr;

  const std::uint32_t captures = ts_query_capture_count(entry->query.get());
  entry->capture_kinds.reserve(captures);
  for (std::uint32_t i = 0; i < captures; ++i) {
    std::uint32_t length = 0;
    const char* name = ts_query_capture_name_for_id(entry->query.get(), i, &length);
    entry->capture_kinds.push_back(definition_kind_from_name(std::string_view(name, length)));
  }
  return entry;
}

}  // namespace

std::vector<Definition> extract_definitions(DefinitionParserCache& cache, std::string_view path,
                                            std::string_view text) {
  std::vector<Definition> out;
  if (text.size() > kMaxDefinitionTextBytes) return out;
  if (std::memchr(text.data(), 0, text.size()) != nullptr) return out;
  const auto language = definition_language_for_path(path);
  if (!language) return out;

  auto& slot = cache.entries_[static_cast<std::size_t>(*language)];
  if (!slot) {
    slot = make_entry(*language);
    if (!slot) return out;
  }
  DefinitionParserCache::Entry& entry = *slot;

  ts_parser_set_timeout_micros(entry.parser.get(), 0);
  std::unique_ptr<TSTree, TreeDeleter> tree(ts_parser_parse_string_encoding(
      entry.parser.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size()),
      TSInputEncodingUTF8));
  if (!tree) {
    ts_parser_reset(entry.parser.get());
    return out;
  }

  std::vector<std::size_t> line_starts{0};
  for (const char* p = text.data(), *end = text.data() + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr;
       ++p)
    line_starts.push_back(static_cast<std::size_t>(p - text.data()) + 1);

  std::unique_ptr<TSQueryCursor, CursorDeleter> cursor(ts_query_cursor_new());
  ts_query_cursor_exec(cursor.get(), entry.query.get(), ts_tree_root_node(tree.get()));

  using Range = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
  std::set<Range> seen;
  TSQueryMatch match;
  std::uint32_t capture_index = 0;
  while (ts_query_cursor_next_capture(cursor.get(), &match, &capture_index)) {
    const TSQueryCapture& capture = match.captures[capture_index];
    const TSNode node = capture.node;
    const std::size_t start = ts_node_start_byte(node);
    const std::size_t end = ts_node_end_byte(node);
    if (start > end || end > text.size()) continue;
    const std::string_view name = text.substr(start, end - start);
    if (!base::is_valid_utf8(name)) continue;

    const auto start_column = utf16_column(text, line_starts, ts_node_start_point(node).row, start);
    if (!start_column) continue;
    const auto end_column = utf16_column(text, line_starts, ts_node_end_point(node).row, end);
    if (!end_column) continue;

    const Range range{ts_node_start_point(node).row, *start_column, ts_node_end_point(node).row,
                      *end_column};
    if (!seen.insert(range).second) continue;
    if (capture.index >= entry.capture_kinds.size()) continue;
    const auto kind = entry.capture_kinds[capture.index];
    if (!kind) continue;
    out.push_back(Definition{std::string(name), *kind, std::get<0>(range), std::get<1>(range),
                             std::get<2>(range), std::get<3>(range)});
  }
  return out;
}

DefinitionIndex::ExtractedDocument extract_document_definitions(DefinitionParserCache& cache, std::string_view path,
                                                                std::string_view text) {
  DefinitionIndex::ExtractedDocument extracted;
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return extracted;
  extracted.accepted = true;
  extracted.length = static_cast<std::uint32_t>(text.size());
  extracted.definitions = extract_definitions(cache, path, text);
  return extracted;
}

void add_document_definitions(DefinitionIndex& index, DefinitionParserCache& cache, std::string_view path,
                              std::string_view text, DocId doc) {
  index.add_definitions(extract_document_definitions(cache, path, text), doc);
}

}  // namespace varno
