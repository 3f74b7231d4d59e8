// The JavaScript class `MerkleClient`: a Merkle tree over named workspace
// roots. The constructor checks the roots and starts the tree's actor
// thread; file events are queued for the actor without waiting; `build` and
// the queries run on the shared runtime (the queries on its blocking pool,
// directly on the tree) and settle their promises on the JavaScript thread.
//
// Thread safety: every member is called on the JavaScript thread; the tree
// it shares with the actor and with running queries is guarded by the
// tree's lock.
#pragma once

#include <memory>

#include "merkle_tree/actor.hpp"
#include "napi_bridge/registry.hpp"

namespace workspace_native::merkle {

// The native object behind a `MerkleClient`; the host's finalizer frees it,
// which closes the actor's channel without setting the disposed flag.
struct MerkleClientObject {
  std::unique_ptr<merkle_tree::MerkleTreeHandle> handle;
};

// The class and its thirteen members, for the module's export table.
napi_bridge::ClassRecord merkle_client_class();

}  // namespace workspace_native::merkle
