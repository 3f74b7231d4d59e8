// Connects a build's definition index to the streaming index writer: the
// writer calls the hook to write definitions.bin into the staging directory
// and, once the directory is published, to open the published file (which
// checks it and places it in the process-wide cache of definition files).
//
// Thread safety: the hook is called by the one thread that writes the index.
#pragma once

#include "ngram_index/definition_index.hpp"
#include "ngram_index/index_writer.hpp"

namespace varno {

// A hook that writes `definitions` (consumed by the first write) and opens
// the published file.
DefinitionsSidecar definitions_sidecar(DefinitionIndex definitions);

}  // namespace varno
