// Per-file processing: the file side of a review context for one repository.
//
// `build_git_files` streams `git diff --name-only -z` and gives one `GitFile`
// per path: its generated mark (through one `AttrReader`) and its content on
// the requested side (through the request's `BlobLoader`). Contents are kept
// while their running total stays within `max_total_size`; the first that
// would pass it sets `truncated`, and every later path is still listed, with
// its mark, but without content. A working-tree content is read through the
// loader's confined read, capped one byte above what the budget still admits.
//
// `process_files_in_repo` adds the review rules of the listed paths when the
// request asks for them.
//
// Thread safety: one call is one task with its own loader, attribute reader
// and git processes; the request is only read.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tolmek_util/cat_file.hpp"
#include "tolmek_util/context.hpp"
#include "tolmek_util/diff.hpp"

namespace tolmek_util::diff {

Result<std::vector<GitFile>> build_git_files(const GatherRequest& request, cat_file::BlobLoader& loader);

// (files in git's order, rules in reading order).
Result<std::pair<std::vector<GitFile>, std::vector<std::string>>> process_files_in_repo(
    std::shared_ptr<const GatherRequest> request);

}  // namespace tolmek_util::diff
