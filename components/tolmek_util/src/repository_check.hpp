// The check before git runs on a reviewed repository (or a submodule): the
// files git reads there must not be FIFOs, sockets or devices planted in
// their place, which would hold git, and the review with it, for ever
// (git_access/git_program_files.hpp). Every command reads the configuration,
// HEAD, the refs and the objects; a comparison with the working tree reads
// the index and its rules too.
#pragma once

#include <filesystem>

#include "tolmek_util/diff.hpp"

namespace tolmek_util::diff {

// Fails with "not a regular file: {path}".
Result<void> check_repository(std::filesystem::path repo, bool with_worktree);

}  // namespace tolmek_util::diff
