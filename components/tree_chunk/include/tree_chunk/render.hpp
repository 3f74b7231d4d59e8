#pragma once
// Rendering of positioned text pieces back into source text: LineBuffer
// writes each piece at its own line and column and marks left-out text with
// virtual lines; render_chunk renders a Chunk with its context.
//
// Thread safety: LineBuffer is a plain value owned by one caller.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tree_chunk/types.hpp"

namespace tree_chunk {

// True when more lines begin with a tab than with a space.
bool determine_indentation_type(RopeSlice text);

class LineBuffer {
 public:
  static constexpr size_t kNoLine = std::numeric_limits<size_t>::max();
  // Padding is written only up to this column; text placed further right
  // follows what was written before it directly.
  static constexpr size_t kMaxPaddedColumn = 256;

  explicit LineBuffer(bool use_tabs) : use_tabs_(use_tabs) {}

  void write_positioned_text(const PositionedText& text);
  void write_virtual_line(size_t indentation, std::string_view text);
  void recover_indentation(size_t indentation);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  size_t line() const { return line_; }
  size_t column() const { return column_; }
  size_t indentation() const { return indentation_; }

 private:
  // Pads the current line from `column_` up to `column`.
  void pad_to(size_t column);

  std::string out_;
  size_t line_ = 0;
  size_t column_ = 0;
  size_t indentation_ = 0;
  bool use_tabs_;
  bool at_line_start_ = true;
};

std::string render_chunk(bool use_tabs, const Chunk& chunk);

// Context built around byte ranges: scope openers get a range marker line
// (the manager's format_range) when they start on a new line, and left-out
// text becomes the manager's ellipsis line.
std::string render_partial_context(bool use_tabs, const MutFileTreeManager& manager,
                                   const std::vector<ContextualizedElement>& elements);

// An outline: each element's text as it stands in the file, one per line,
// with its indicators; trailing white space removed.
std::string render_outline(const std::vector<OutlineElement>& elements);
// Returns the text, cut at a character boundary within `limit` bytes when
// longer, and whether it was cut.
std::pair<std::string, bool> render_chunk_with_limit(bool use_tabs, const Chunk& chunk,
                                                     std::optional<size_t> limit);

}  // namespace tree_chunk
