#include "tree_chunk/render.hpp"

namespace tree_chunk {

bool determine_indentation_type(RopeSlice text) {
  size_t spaces = 0, tabs = 0;
  bool at_line_start = true;
  bool skipping_blank_lines = false;
  text.for_each_char([&](char32_t c) {
    if (skipping_blank_lines) {
      // Reading on past empty lines: the first other character decides.
      if (c == U'\n') return true;
      if (c == U' ') ++spaces;
      if (c == U'\t') ++tabs;
      skipping_blank_lines = false;
      at_line_start = false;
      return true;
    }
    if (!at_line_start) {
      at_line_start = c == U'\n';
    } else if (c == U'\n') {
      skipping_blank_lines = true;
    } else {
      if (c == U'\t') ++tabs;
      if (c == U' ') ++spaces;
      at_line_start = false;
    }
    return true;
  });
  return tabs > spaces;
}

void LineBuffer::pad_to(size_t column) {
  // A column that far right belongs to a minified line (or to a file whose
  // lines end in CR alone): padding to it would cost the line's length for
  // every piece rendered from it.
  if (column_ < column && column <= kMaxPaddedColumn) out_.append(column - column_, use_tabs_ ? '\t' : ' ');
}

void LineBuffer::write_positioned_text(const PositionedText& p) {
  if (line_ != p.start.line) {
    out_.push_back('\n');
    line_ = p.start.line;
    column_ = 0;
  }
  pad_to(p.start.column);
  indentation_ = p.start.column;
  column_ = p.start.column;
  at_line_start_ = false;
  size_t pos = 0;
  const RopeSlice& text = p.text;
  while (pos < text.len_bytes()) {
    std::string_view piece = text.chunk_at_byte(pos);
    const char* s = piece.data();
    const char* e = s + piece.size();
    const char* q = s;
    while (q < e) {
      size_t n = 0;
      char32_t c = decode_utf8(q, e, n);
      q += n;
      column_ += 1;
      if (c == U' ' || c == U'\t') {
        if (at_line_start_) indentation_ = column_;
      } else {
        at_line_start_ = false;
        if (c == U'\n') {
          line_ += 1;
          column_ = 0;
          at_line_start_ = true;
        }
      }
    }
    out_.append(piece);
    pos += piece.size();
  }
}

void LineBuffer::write_virtual_line(size_t indentation, std::string_view text) {
  if (out_.empty() || out_.back() != '\n') out_.push_back('\n');
  line_ = kNoLine;
  column_ = 0;
  pad_to(indentation);
  indentation_ = indentation;
  column_ = indentation;
  at_line_start_ = false;
  out_.append(text);
  const char* p = text.data();
  const char* e = p + text.size();
  while (p < e) {
    size_t n = 0;
    decode_utf8(p, e, n);
    p += n;
    column_ += 1;
  }
}

void LineBuffer::recover_indentation(size_t indentation) {
  pad_to(indentation);
  indentation_ = indentation;
  column_ = indentation;
  at_line_start_ = false;
}

std::pair<std::string, bool> render_chunk_with_limit(bool use_tabs, const Chunk& chunk,
                                                     std::optional<size_t> limit) {
  LineBuffer buffer(use_tabs);
  auto over = [&] { return limit && buffer.text().size() > *limit; };
  auto write_element = [&](const ContextElement& e) {
    if (over()) return false;
    const PositionedText& p = e.positioned_text;
    if (e.leading_indicator && buffer.line() != p.start.line) {
      buffer.write_virtual_line(buffer.indentation(), *e.leading_indicator);
      if (over()) return false;
    }
    buffer.write_positioned_text(p);
    if (over()) return false;
    if (e.trailing_indicator && buffer.line() != p.start.line) {
      buffer.write_virtual_line(buffer.indentation(), *e.trailing_indicator);
      if (over()) return false;
    }
    return true;
  };
  bool going = true;
  for (const auto& e : chunk.prefixes) {
    if (!(going = write_element(e))) break;
  }
  if (going) {
    for (const auto& p : chunk.content) {
      if (!(going = write_element(ContextElement{std::nullopt, std::nullopt, p}))) break;
    }
  }
  if (going) {
    for (const auto& e : chunk.suffixes) {
      if (!write_element(e)) break;
    }
  }
  std::string out = buffer.take();
  if (limit && out.size() > *limit) {
    size_t cut = *limit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    return {std::move(out), true};
  }
  return {std::move(out), false};
}

std::string render_chunk(bool use_tabs, const Chunk& chunk) {
  return render_chunk_with_limit(use_tabs, chunk, std::nullopt).first;
}

std::string render_partial_context(bool use_tabs, const MutFileTreeManager& manager,
                                   const std::vector<ContextualizedElement>& elements) {
  const std::string_view ellipsis = manager.ellipsis_format();
  LineBuffer buffer(use_tabs);
  for (const auto& element : elements) {
    if (const auto* inner = std::get_if<ContextInner>(&element)) {
      buffer.write_positioned_text(inner->text);
    } else if (const auto* prefix = std::get_if<ContextPrefix>(&element)) {
      const PositionedText& text = prefix->context.positioned_text;
      if (buffer.line() != text.start.line) {
        buffer.write_virtual_line(text.start.column, manager.format_range(prefix->file_range));
      }
      buffer.write_positioned_text(text);
    } else if (const auto* suffix = std::get_if<ContextSuffix>(&element)) {
      buffer.write_positioned_text(suffix->context.positioned_text);
    } else {
      buffer.write_virtual_line(buffer.indentation(), ellipsis);
    }
  }
  return buffer.take();
}

std::string render_outline(const std::vector<OutlineElement>& elements) {
  std::string out;
  for (const auto& element : elements) {
    const ContextElement& context = std::visit([](const auto& e) -> const ContextElement& { return e.context; }, element);
    if (context.leading_indicator) {
      out += *context.leading_indicator;
      out += '\n';
    }
    out += context.positioned_text.text.to_string();
    if (context.trailing_indicator) out += *context.trailing_indicator;
    out += '\n';
  }
  // Trim trailing white space, whole characters at a time.
  size_t end = out.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    char32_t c = decode_utf8(out.data() + start, out.data() + end, len);
    if (start + len != end || !is_unicode_whitespace(c)) break;
    end = start;
  }
  out.resize(end);
  return out;
}

}  // namespace tree_chunk
