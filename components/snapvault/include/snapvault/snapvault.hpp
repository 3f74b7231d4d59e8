// The snapshot engine's object storage.
//
// What is here so far, bottom up:
//   error.hpp, io_error.hpp   `SnapshotError` and the error of each part, with
//                             the display texts callers pass on unchanged.
//   tree_path.hpp             `SnapshotTreePath`: validated relative paths of a
//                             snapshot tree.
//   oid.hpp                   `Oid`, a 20-byte SHA-1 object id.
//   io/buffered_file.hpp      owned files, buffered output, temporary files.
//   io/file_probe.hpp         `io::probe_file_type` and index stat data.
//   objects/pack_entry.hpp    entry headers and the deflated entry stream.
//   objects/pack_writer.hpp   `PackWriter`: objects into packs, rolled over
//                             at a size limit, renamed by checksum.
//   objects/pack_index_writer.hpp  the version 2 index of a finished pack.
//   objects/ingest.hpp        worktree files and links streamed in as blobs.
//   objects/pack_file_name.hpp, graph/file_sha256.hpp  a pack's id and digest.
//
// Data flow: the engine hands changed worktree paths to
// `pack::ingest::write_path_blob`, which streams each file through a
// `PackWriter`; whole objects (trees, commits) go through
// `PackWriter::write_object`; `PackWriter::finish` returns the finished packs,
// each with its index beside it. Every SHA-1 is computed with collision
// detection (`base::Sha1`); a detected attack fails the write.
//
// Thread safety: the storage keeps no threads. A `PackWriter` is used by one
// thread at a time; several writers may share one pack directory.
#pragma once

#include "snapvault/error.hpp"
#include "snapvault/graph/file_sha256.hpp"
#include "snapvault/io/file_probe.hpp"
#include "snapvault/objects/ingest.hpp"
#include "snapvault/objects/pack_file_name.hpp"
#include "snapvault/objects/pack_index_writer.hpp"
#include "snapvault/objects/pack_writer.hpp"
#include "snapvault/tree_path.hpp"
