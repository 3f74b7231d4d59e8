// The JavaScript class `LocalTolmekContext`: the review context of one local
// repository for the code-review assistant. The constructor checks that the
// path is a directory and keeps it; `inEditorChangedFiles` and
// `inEditorContext` convert their arguments on the JavaScript thread and run
// the review-context gathering as a task of the shared runtime, in the
// environment's child scope (an environment that ends kills the git children
// still running for it); the static `getTolmekRules` takes the working tree
// as its first argument.
//
// Rejections carry a context line and the report of the cause chain
// ("Failed to gather Corvalin context.\n\nCaused by:\n    ...").
//
// Thread safety: members run on the JavaScript thread; the bodies share
// nothing but a copy of the repository path.
#pragma once

#include "napi_bridge/registry.hpp"

namespace workspace_native::tolmek {

// The class and its four members, for the module's export table.
napi_bridge::ClassRecord local_tolmek_context_class();

}  // namespace workspace_native::tolmek
