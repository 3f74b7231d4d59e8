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

#include <cstdint>
#include <memory>

#include "merkle_tree/actor.hpp"
#include "napi_bridge/client_jobs.hpp"
#include "napi_bridge/registry.hpp"

namespace workspace_native::merkle {

// The native object behind a `MerkleClient`; the host's finalizer frees it,
// which closes the actor's channel without setting the disposed flag.
// `reported_bytes` is the tree size the JavaScript engine was last told of
// (so that it collects a dropped client whose tree is large); the finalizer
// takes it back.
struct MerkleClientObject {
  std::unique_ptr<merkle_tree::MerkleTreeHandle> handle;
  std::shared_ptr<std::int64_t> reported_bytes = std::make_shared<std::int64_t>(0);
  napi_bridge::ClientJobs jobs = napi_bridge::new_client_jobs();
};

// The class and its thirteen members, for the module's export table.
napi_bridge::ClassRecord merkle_client_class();

}  // namespace workspace_native::merkle
