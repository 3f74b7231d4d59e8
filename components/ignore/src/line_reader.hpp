// Reads workspace text files line by line, safely: a file is opened only
// when its status says it is a regular file (and opened without blocking,
// in case it was swapped meanwhile), so a FIFO or a device under an ignore
// file's name is never opened, and a line longer than the cap ends the read
// instead of exhausting memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "ignore/error.hpp"

namespace ignore::detail {

inline constexpr std::size_t kMaxLineBytes = 1 << 20;

enum class LineStep { Continue, Stop };

// Calls `on_line` with each line as bytes (line ending removed, one "\r"
// before it included, also on a last line without "\n"; lines numbered
// from 1); whether a line is text is the caller's question. Failure to open
// gives the bare I/O error (the caller adds the path); a read error or an
// over-long line gives the bare error and the number of the line it
// happened on.
struct LineReadError {
  IgnoreError error;
  std::uint64_t line = 0;  // 0: the file could not be opened
};

std::optional<LineReadError> read_lines(
    const std::filesystem::path& path,
    const std::function<LineStep(std::uint64_t, std::string_view)>& on_line);

// Reads a whole regular file (for small configuration files).
std::optional<IgnoreError> read_regular_file(const std::filesystem::path& path, std::string& out);

}  // namespace ignore::detail
