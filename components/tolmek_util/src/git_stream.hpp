// A git child whose standard output is read as it is written (standard input
// and standard error inherited from the host).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/child_process.hpp"
#include "git_access/git_program_files.hpp"
#include "tolmek_util/error.hpp"

namespace tolmek_util {

struct GitStream {
  base::Child child;
  std::unique_ptr<base::AsyncReader> stdout_reader;
};

// Starts `git <args>` in `dir` (with the arguments every git of a workspace
// gets, see git_program_files.hpp); fails with "Failed to execute <command>" (over
// the operating-system error) or "Failed to capture stdout from <command>".
inline base::rt::Task<std::expected<GitStream, Error>> start_git_stream(asio::any_io_executor ex,
                                                                      std::filesystem::path dir,
                                                                      std::vector<std::string> args,
                                                                      std::string command) {
  base::Command git{.program = "git",
                    .args = varno::git::git_program_args(std::move(args)),
                    .cwd = std::move(dir),
                    .stdin_mode = base::Stdio::Inherit,
                    .stdout_mode = base::Stdio::Pipe,
                    .stderr_mode = base::Stdio::Inherit};
  auto spawn = base::Child::async_spawn(std::move(git));
  auto child = co_await std::move(spawn);
  if (!child) co_return std::unexpected(Error("Failed to execute " + command, Error::os(child.error())));
  base::UniqueFd out = child->take_stdout();
  if (!out) co_return std::unexpected(Error("Failed to capture stdout from " + command));
  auto reader = std::make_unique<base::AsyncReader>(ex, std::move(out));
  co_return GitStream{std::move(*child), std::move(reader)};
}

}  // namespace tolmek_util
