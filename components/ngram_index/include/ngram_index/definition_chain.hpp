// Definition lookups over a chain of index segments: a segment read over its
// parent's index. The parent's document numbers come first (0 to P - 1); the
// segment's own document i is P + i. Parent documents that the segment
// supersedes (`stale`, ascending) never appear in results.
//
// These functions only route and renumber; each side's lookup is passed in.
// Thread safety: as thread-safe as the lookups given.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "ngram_index/definition_index.hpp"
#include "ngram_index/index_error.hpp"

namespace varno {

using DefinitionResult = std::expected<std::vector<DefinitionOccurrence>, IndexError>;
// Up to `limit` records of one name from one side, in its own numbering.
using DefinitionLookup = std::function<DefinitionResult(std::size_t limit)>;
// Up to `limit` records of one name in one document of one side.
using DocumentDefinitionLookup = std::function<DefinitionResult(DocId doc, std::size_t limit)>;

// All places of a name: none unless both the segment and its parent have
// definitions; the segment's own records first (raised by `parent_count`),
// then the parent's records that are not stale, up to `limit` in all. The
// parent is asked for enough records to make up for stale ones it returns.
DefinitionResult find_chained_definitions(bool segment_has_definitions,
                                          bool parent_has_definitions, const DefinitionLookup& own,
                                          const DefinitionLookup& parent, DocId parent_count,
                                          std::span<const DocId> stale, std::size_t limit);

// The places of a name in one document of the chain: a parent number is
// answered by the parent (nothing when stale), any other by the segment for
// `doc - parent_count`, its records raised by `parent_count`.
DefinitionResult find_chained_definitions_in_document(const DocumentDefinitionLookup& own,
                                                      const DocumentDefinitionLookup& parent,
                                                      DocId parent_count,
                                                      std::span<const DocId> stale, DocId doc,
                                                      std::size_t limit);

}  // namespace varno
