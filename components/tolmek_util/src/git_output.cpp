#include "tolmek_util/git_output.hpp"

#include <fmt/format.h>

#include "base/child_process.hpp"
#include "base/utf8.hpp"
#include "git_access/git_program_files.hpp"

namespace tolmek_util {

base::rt::Task<std::expected<std::string, Error>> git_output(std::filesystem::path dir, std::vector<std::string> args) {
  base::Command command{.program = "git", .args = varno::git::git_program_args(std::move(args)), .cwd = std::move(dir)};
  auto run = base::run_collect(std::move(command));
  auto output = co_await std::move(run);
  if (!output) co_return std::unexpected(Error("Failed to execute git command", Error::os(output.error())));
  if (output->status.success()) co_return std::move(output->out);
  co_return std::unexpected(Error(fmt::format("Error when executing 'git' ({}): {}", output->status.display(),
                                              base::decode_lossy(output->err))));
}

}  // namespace tolmek_util
