// Component map (codebase_snapshot_client): what the editor's snapshot client
// does beside the snapshot manager.
//   registration_refs.hpp    "head" and "last-registered"; `mark_registered`
//   codebase_operations.hpp  the operations above on a registered codebase,
//                            run on its worker through the manager
//   packfile.hpp             upload packs of unregistered snapshot commits,
//                            and their clean-up
//   codebase_resolution.hpp  which codebase entries can be registered, as what
//
// Data flow. The client resolves the editor's codebase entries off the
// JavaScript thread, then registers the accepted ones with the manager. To
// upload history the host asks for a pack: `generate_packfile` runs on the
// codebase's worker with its shadow repository and writes the pack of every
// snapshot commit since "last-registered" into the codebase's "staging"
// directory. After the upload the host deletes the pack (`cleanup_packfile`)
// and marks its tip registered (`mark_registered`), which moves
// "last-registered" forward.
//
// Thread safety: the packfile and registration functions run on the
// codebase's snapshot worker thread, the only one touching its
// `ShadowRepo`; the resolution blocks on the file system and may run on any
// thread.
#pragma once

#include "codebase_snapshot_client/codebase_operations.hpp"
#include "codebase_snapshot_client/codebase_resolution.hpp"
#include "codebase_snapshot_client/packfile.hpp"
#include "codebase_snapshot_client/registration_refs.hpp"
