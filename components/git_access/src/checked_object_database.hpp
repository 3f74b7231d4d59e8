// The object database a repository handle reads through: libgit2's own
// loose and pack backends for the repository's object directory and each
// alternate, as libgit2 itself would set them up, except that every loose
// object is looked at before libgit2 opens it, and that the packs are first
// looked at when an object is read (as libgit2 does when it makes the
// database on first use; making it opens the multi-pack index). A loose object planted as a
// FIFO, socket or device then fails the read with "not a regular file:
// {path}" instead of blocking it (libgit2 holds its object database's lock
// while a backend reads, so one blocked read would stall the handle).
//
// The alternates are those of the moment the handle is opened (libgit2 too
// reads them once per handle); a list that cannot be read then leaves the
// handle without them.
//
// Thread safety: installed once, before the handle is used; the backends
// keep no state of their own beyond their directory.
#pragma once

#include <git2.h>

#include "git_access/git_dirs.hpp"
#include "git_access/git_error.hpp"

namespace varno::git::detail {

GitResult<void> install_checked_object_database(git_repository& repository, const GitDirs& dirs);

}  // namespace varno::git::detail
