// The definition lookups of disk indexes: a segment asks its own
// definitions.bin; a chain routes through its segment and parent.
#include "ngram_index/definition_chain.hpp"
#include "ngram_index/definition_file.hpp"
#include "ngram_index/disk_index.hpp"

namespace varno {

bool DiskSegment::is_definition_file_open() const {
  return definitions_path_.has_value() && varno::is_definition_file_open(*definitions_path_);
}

std::expected<std::vector<DefinitionOccurrence>, IndexError> DiskSegment::find_definitions(
    std::string_view name, std::size_t limit) const {
  return varno::find_definitions(definitions_path_, name, limit);
}

std::expected<std::vector<DefinitionOccurrence>, IndexError> DiskSegment::find_definitions_in_document(
    std::string_view name, DocId doc, std::size_t limit) const {
  return varno::find_definitions_in_document(definitions_path_, name, doc, limit);
}

std::expected<std::vector<DefinitionOccurrence>, IndexError> ChainedSegment::find_definitions(
    std::string_view name, std::size_t limit) const {
  return find_chained_definitions(
      segment_->has_definitions(), parent_->has_definitions(),
      [&](std::size_t n) { return segment_->find_definitions(name, n); },
      [&](std::size_t n) { return parent_->find_definitions(name, n); }, parent_document_count_,
      stale_, limit);
}

std::expected<std::vector<DefinitionOccurrence>, IndexError>
ChainedSegment::find_definitions_in_document(std::string_view name, DocId doc,
                                             std::size_t limit) const {
  return find_chained_definitions_in_document(
      [&](DocId d, std::size_t n) { return segment_->find_definitions_in_document(name, d, n); },
      [&](DocId d, std::size_t n) { return parent_->find_definitions_in_document(name, d, n); },
      parent_document_count_, stale_, doc, limit);
}

}  // namespace varno
