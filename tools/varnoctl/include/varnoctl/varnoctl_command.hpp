// The command line of the index build tool: one subcommand, `build`, with
// its options, the help texts, and the exit status of what the parser
// decides on its own (help: 0; an error, or no arguments at all: 2).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ignore/file_types.hpp"

namespace varno::varnoctl {

struct BuildOptions {
  std::filesystem::path worktree = ".";
  std::optional<std::string> commit;
  std::optional<std::filesystem::path> cache_path;
  std::optional<ignore::FileFilter> filter;
  std::optional<std::uint64_t> memory_limit;  // MB
};

// Either options to run with, or an exit with texts for the two streams.
struct CommandLine {
  std::optional<BuildOptions> build;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// `args` excludes the program name.
CommandLine parse_command_line(std::span<const std::string> args);

std::string top_level_help();
std::string build_help();

// Decimal, one optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_megabytes(std::string_view text);

}  // namespace varno::varnoctl
