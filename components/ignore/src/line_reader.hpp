// Reads workspace text files line by line, safely: the file is opened without
// blocking and only when it is a regular file, so a FIFO or a device under an
// ignore file's name never hangs a walk, and a line longer than the cap ends
// the read instead of exhausting memory.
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

// Calls `on_line` with each line (line ending removed; lines numbered from 1).
// Failure to open gives the bare I/O error (the caller adds the path); a read
// error, a line that is not valid UTF-8 or an over-long line gives the bare
// error and the number of the line it happened on.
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
