// The diff text of a review context and the files git does not track yet.
//
//   - `calculate_git_diff_internal` collects the unified diff of the tracked
//     changes (`git diff -U<n> --no-color ...`) line by line, each line
//     decoded lossily; it kills git and sets `truncated` as soon as the next
//     line would bring the text to `max_diff_size`.
//   - `gather_context_for_untracked_files` lists untracked files
//     (`git ls-files --other --exclude-standard -z`) and adds each as a file
//     record ("after") or as a synthetic new-file diff ("before"). A file over
//     `max_file_size` is skipped; the file that brings the total over
//     `max_total_size` ends the listing. Files are read through the loader's
//     confined reads (regular files inside the repository only, sized before
//     they are read); a file that cannot be read is skipped, but a listing
//     that git fails is the call's error (it is no empty listing).
//   - `find_untracked_files` gives the same listing as `ChangedFile` records.
//
// Thread safety: calls are independent; each runs its own git process.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "tolmek_util/context.hpp"
#include "tolmek_util/diff.hpp"

namespace tolmek_util::diff {

// The argument vector (after `git`) of the tracked diff of `request`.
std::vector<std::string> tracked_diff_args(const GatherRequest& request);

Result<GitDiffOutput> calculate_git_diff_internal(std::shared_ptr<const GatherRequest> request);

// Appends to `diff_text` and `files`; fails with git's error when the
// listing fails. With `submodule_path` the paths are reported as
// "<submodule_path>/<entry>".
Result<void> gather_context_for_untracked_files(const GatherRequest& request, std::string& diff_text,
                                                std::vector<GitFile>& files, std::optional<std::string> submodule_path);

Result<std::vector<ChangedFile>> find_untracked_files(std::filesystem::path repo_path, ContextLimits limits);

// Appends the new-file diff of `path` with `content` (one "+" line per line
// of the content; a final line feed starts no further line, and a carriage
// return before a line feed is dropped).
void untracked_file_diff_text(std::string_view path, std::string content, std::string& out);

}  // namespace tolmek_util::diff
