// The review context's plumbing: what every review operation needs to learn
// about a change from git.
//
//   git_output.hpp  one-shot git commands (`git_output`), errors as
//                   `Error` values whose display is the outermost message
//   diff.hpp        revision resolution: merge bases (shallow clones
//                   included) and single-commit ranges
//   cat_file.hpp    `BlobLoader`: file bytes at a revision through one
//                   `git cat-file --batch` child, or from the working tree
//   attr_file.hpp   `AttrReader`: the `linguist-generated` mark through one
//                   `git check-attr --stdin` child
//   markdown.hpp    review rules files and the links between them
//   rules.hpp       which rules files apply to a set of files
//   context.hpp     requests, scopes, limits and result records
//   changed_files.hpp  changed files with both sides' contents
//   diff_text.hpp   the diff text and the untracked files
//   file_processing.hpp  changed files with marks and one side's content
//   submodules.hpp  submodule names, changes and listings
//   gather.hpp      the review context of a scope, fanned out as tasks
//
// Data flows one way: an operation builds its own loader and attribute
// reader, uses them one request at a time on one task of the shared runtime,
// and shuts them down at its end. Nothing is shared between operations, so
// operations may run concurrently; no object here is shared between tasks.
// Every git child is started by argument vector in the repository directory
// with the host's environment, and reaped even when it outlives its handle.
#pragma once

#include "tolmek_util/attr_file.hpp"
#include "tolmek_util/cat_file.hpp"
#include "tolmek_util/changed_files.hpp"
#include "tolmek_util/context.hpp"
#include "tolmek_util/diff.hpp"
#include "tolmek_util/diff_text.hpp"
#include "tolmek_util/error.hpp"
#include "tolmek_util/file_processing.hpp"
#include "tolmek_util/gather.hpp"
#include "tolmek_util/git_output.hpp"
#include "tolmek_util/markdown.hpp"
#include "tolmek_util/rules.hpp"
#include "tolmek_util/submodules.hpp"
