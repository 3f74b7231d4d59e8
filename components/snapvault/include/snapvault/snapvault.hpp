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
//   io/worktree_root.hpp      worktree files opened beneath the root,
//                             following no symbolic link.
//   objects/pack_entry.hpp    entry headers and the deflated entry stream.
//   objects/pack_writer.hpp   `PackWriter`: objects into packs, rolled over
//                             at a size limit, renamed by checksum.
//   objects/pack_index_writer.hpp  the version 2 index of a finished pack.
//   objects/ingest.hpp        worktree files and links streamed in as blobs.
//   objects/pack_file_name.hpp, graph/file_sha256.hpp  a pack's id and digest.
//   objects/pack_index.hpp    version 1 and 2 pack indexes read in place.
//   objects/pack_entry_header.hpp, objects/delta.hpp  entry headers, deltas.
//   objects/pack_slot.hpp     `PackSlot`: one loaded pack, positioned reads,
//                             raw entry ranges for verbatim copies.
//   objects/pack_reader.hpp   `PackReader`: objects by id from a pack
//                             directory; `ExternalSource` registry.
//   objects/loose.hpp         loose objects of other objects directories.
//   maintenance/repack.hpp    pack inventory and the geometric repack.
//   git_dir/stale_paths.hpp   index entries of git directories no longer
//                             captured.
//   file_lock.hpp             `FileLock`: the shared root's lock files.
//   io/atomic_file.hpp        whole-file replacement, times in seconds.
//   ignore/walk.hpp           the snapshot's ignore rules and their
//                             fingerprint; ignore/stack.hpp classifies paths.
//   index/git_index.hpp       our git index decoder (versions 2 to 4).
//   index/git_attributes.hpp, index/git_conversions.hpp
//                             which files git converts into its index (their
//                             blob there is not their bytes on disk).
//   index/secondary.hpp       `SecondaryIndex`: open, look up, edit.
//   index/secondary_diff.hpp, index/fan_out.hpp, index/parallel_diff.hpp
//                             stat comparison with the worktree, on many
//                             threads, and the discovery walk.
//   engine/ingest_worker.hpp  parallel blob ingest over one job.
//   storage/baseline.hpp      the shared baseline between engines.
//   storage/shadow_repo.hpp   `ShadowRepo`: the store's bare repository with
//                             refs, an object overlay flushed as one pack and
//                             external sources; the graph queries over it.
//   storage/upload_pack.hpp   a chosen set of objects written as one pack.
//   storage/submodules.hpp    initialized submodules, for blob reuse.
//   git_dir/enumerate.hpp, git_dir/config_sanitize.hpp  the captured files of
//                             a workspace's ".git", its config sanitized.
//   engine/worker.hpp         one codebase's worker thread: its command
//                             channel, configuration and start-up reply.
//   engine/snapshotter.hpp    `Snapshotter`: store layout (store_layout.hpp),
//                             start-up election, snapshot requests over the
//                             `ChangeBuffer` (change_buffer.hpp).
//   engine/coordinator.hpp    the worker's command loop and maintenance lanes
//                             (lane_policy.hpp, scan_lane.hpp, repack_lane.hpp).
//
// Data flow: the engine hands changed worktree paths to
// `pack::ingest::write_path_blob`, which streams each file through a
// `PackWriter`; whole objects (trees, commits) go through
// `PackWriter::write_object`; `PackWriter::finish` returns the finished packs,
// each with its index beside it. Every SHA-1 is computed with collision
// detection (`base::Sha1`); a detected attack fails the write. Reads go the
// other way: `PackReader::lookup` finds the id in a slot's index, reads the
// entry header with one positioned read and inflates the object (resolving
// deltas over a memory map of the pack); `geometric_repack` copies entries of
// small packs verbatim into one new pack through `PackSlot::raw_entry_range`
// and `PackWriter::copy_raw_entry`.
//
// Change detection: the engine opens its `SecondaryIndex`, compares it with
// the worktree (`parallel_diff`, under the rules of ignore/walk.hpp) and walks
// for files it lacks (`join_walkers`); a new engine with an empty index may
// adopt another's published copy (storage/baseline.hpp) instead.
//
// Thread safety: the storage keeps no threads (the engine's worker and lane
// threads: engine/worker.hpp, engine/coordinator.hpp). A `PackWriter` is used
// by one thread at a time; several writers may share one pack directory. A
// `PackReader` is used by one thread at a time; the data file handles it gives
// out may be read from any thread.
// The comparisons and the discovery walk start threads of their own and join
// them before they return; a worker's exception is raised again on the
// caller. Processes sharing a root coordinate through lock files only.
#pragma once

#include "snapvault/engine/ingest_worker.hpp"
#include "snapvault/error.hpp"
#include "snapvault/file_lock.hpp"
#include "snapvault/git_dir/config_sanitize.hpp"
#include "snapvault/git_dir/enumerate.hpp"
#include "snapvault/git_dir/stale_paths.hpp"
#include "snapvault/graph/file_sha256.hpp"
#include "snapvault/ignore/stack.hpp"
#include "snapvault/ignore/walk.hpp"
#include "snapvault/index/parallel_diff.hpp"
#include "snapvault/index/secondary.hpp"
#include "snapvault/io/atomic_file.hpp"
#include "snapvault/io/file_probe.hpp"
#include "snapvault/maintenance/repack.hpp"
#include "snapvault/objects/ingest.hpp"
#include "snapvault/objects/loose.hpp"
#include "snapvault/objects/pack_file_name.hpp"
#include "snapvault/objects/pack_index_writer.hpp"
#include "snapvault/objects/pack_reader.hpp"
#include "snapvault/objects/pack_writer.hpp"
#include "snapvault/storage/baseline.hpp"
#include "snapvault/storage/shadow_repo.hpp"
#include "snapvault/storage/submodules.hpp"
#include "snapvault/storage/upload_pack.hpp"
#include "snapvault/tree_path.hpp"
