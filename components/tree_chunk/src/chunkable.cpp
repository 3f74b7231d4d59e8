#include "tree_chunk/chunkable.hpp"

#include "tree_chunk/splitter.hpp"

namespace tree_chunk {
namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

TextPosition start_position(TSNode node) {
  TSPoint p = ts_node_start_point(node);
  return TextPosition{ts_node_start_byte(node), p.row, p.column};
}

TextPosition end_position(TSNode node) {
  TSPoint p = ts_node_end_point(node);
  return TextPosition{ts_node_end_byte(node), p.row, p.column};
}

size_t measure(const AnyChunkable& c) {
  return std::visit(Overload{
                        [](const NodeChunkable& n) {
                          return size_t{ts_node_end_byte(n.handle.node()) - ts_node_start_byte(n.handle.node())};
                        },
                        [](const TextChunkable& t) { return t.text.text.len_bytes(); },
                        [](const PrefixChunkable& p) { return p.prefix.positioned_text.text.len_bytes(); },
                        [](const SuffixChunkable&) { return size_t{0}; },
                        [](const AnnotatedChunkable&) { return size_t{0}; },
                    },
                    c);
}

std::optional<ByteRange> byte_range(const AnyChunkable& c) {
  return std::visit(Overload{
                        [](const NodeChunkable& n) -> std::optional<ByteRange> {
                          return ByteRange{ts_node_start_byte(n.handle.node()), ts_node_end_byte(n.handle.node())};
                        },
                        [](const TextChunkable& t) -> std::optional<ByteRange> {
                          return ByteRange{t.text.start.byte, t.text.end.byte};
                        },
                        [](const PrefixChunkable& p) -> std::optional<ByteRange> {
                          const auto& pt = p.prefix.positioned_text;
                          return ByteRange{pt.start.byte, pt.end.byte};
                        },
                        [](const SuffixChunkable& s) -> std::optional<ByteRange> {
                          const auto& pt = s.suffix.positioned_text;
                          return ByteRange{pt.start.byte, pt.end.byte};
                        },
                        [](const AnnotatedChunkable&) -> std::optional<ByteRange> { return std::nullopt; },
                    },
                    c);
}

const PositionedText* positioned_text(const AnyChunkable& c) {
  return std::visit(Overload{
                        [](const NodeChunkable& n) -> const PositionedText* { return &n.text; },
                        [](const TextChunkable& t) -> const PositionedText* { return &t.text; },
                        [](const PrefixChunkable& p) -> const PositionedText* { return &p.prefix.positioned_text; },
                        [](const SuffixChunkable& s) -> const PositionedText* { return &s.suffix.positioned_text; },
                        [](const AnnotatedChunkable&) -> const PositionedText* { return nullptr; },
                    },
                    c);
}

bool is_openable_node(const AnyChunkable& c) {
  const auto* n = std::get_if<NodeChunkable>(&c);
  return n != nullptr && ts_node_child_count(n->handle.node()) > 0;
}

std::expected<std::vector<AnyChunkable>, Error> split(AnyChunkable c, RopeSlice text,
                                                      const ConfigurableSplitter& splitter) {
  switch (c.index()) {
    case 0:
      return splitter.split(text, std::move(std::get<NodeChunkable>(c).handle));
    case 1:
      return std::unexpected(Error("TextChunkable is not splittable"));
    case 2:
      return std::unexpected(Error("PrefixChunkable is not splittable"));
    case 3:
      return std::unexpected(Error("SuffixChunkable is not splittable"));
    default:
      return std::unexpected(Error("AnnotatedChunkable is not splittable"));
  }
}

void push_pieces(std::vector<AnyChunkable>& stack, std::vector<AnyChunkable>&& pieces) {
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) stack.push_back(std::move(*it));
}

}  // namespace tree_chunk
