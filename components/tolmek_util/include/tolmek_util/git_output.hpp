// The runner of the review context's short, one-shot git commands.
//
// `git_output` starts `git` (found on the host's PATH, environment inherited,
// standard input the null device) with one argument per string, in `dir`,
// after the arguments every git of a workspace gets (git_program_files.hpp),
// reads both output streams while waiting, and gives the standard output
// bytes. Errors:
//   - "Failed to execute git command" over the operating-system error, when
//     git cannot be started, read or waited for;
//   - "Error when executing 'git' (<status>): <standard error>" for any other
//     ending than exit 0; <status> is "exit N" or the signal text, and the
//     standard error is decoded lossily and kept whole. Callers tell exit 1
//     apart by "(exit 1):" in this message.
// No time limit; a dropped call leaves git running (it is reaped when it ends).
//
// Thread safety: calls are independent and may overlap.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "tolmek_util/error.hpp"

namespace tolmek_util {

base::rt::Task<std::expected<std::string, Error>> git_output(std::filesystem::path dir, std::vector<std::string> args);

}  // namespace tolmek_util
