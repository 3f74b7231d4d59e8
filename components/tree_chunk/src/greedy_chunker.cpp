/*
 * Packs pieces into chunks between a minimum and a maximum size, walking a work stack from the
 * back. Pieces that fit are added, oversized nodes are split and their pieces pushed back, and
 * openers, comments and white space wait until content follows them. ChunkingState gathers the
 * current chunk and tracks the scopes open at its start and end, so each chunk carries the context
 * it was cut from.
 */
#include "tree_chunk/greedy_chunker.hpp"

#include "tree_chunk/splitter.hpp"

namespace tree_chunk {
namespace {

// Pieces held back so that they land in the chunk of the content they introduce, not at the tail
// of the one before.
bool deferrable(const AnyChunkable& c) {
  if (std::holds_alternative<PrefixChunkable>(c)) return true;
  if (const auto* n = std::get_if<NodeChunkable>(&c)) return n->is_comment;
  if (const auto* t = std::get_if<TextChunkable>(&c)) return t->is_whitespace;
  return false;
}

class ChunkingState {
 public:
  // Deferred pieces do not count in size() until content arrives, so a chunk can grow past what
  // the caller tested.
  void defer(AnyChunkable c) { deferred_.push_back(std::move(c)); }

  void add_content(AnyChunkable c) {
    if (!deferred_.empty()) {
      std::vector<AnyChunkable> held = std::move(deferred_);
      deferred_.clear();
      for (auto& d : held) add_one(std::move(d));
    }
    add_one(std::move(c));
  }

  void finalize_chunk() {
    // With size 0 any gathered text stays and goes into the next chunk.
    if (content_.empty() || size_ == 0) return;
    // prefixes_ holds the scopes open when the chunk began; open_suffixes_ is copied because those
    // scopes remain open afterwards.
    chunks_.push_back(Chunk{std::move(prefixes_), open_suffixes_, std::move(content_)});
    content_.clear();
    size_ = 0;
    // The next chunk begins inside the scopes still open here.
    prefixes_ = open_prefixes_;
  }

  size_t size() const { return size_; }
  std::vector<Chunk> take() { return std::move(chunks_); }

 private:
  void add_one(AnyChunkable c) {
    if (const PositionedText* text = positioned_text(c)) content_.push_back(*text);
    size_ += measure(c);
    if (auto* p = std::get_if<PrefixChunkable>(&c)) {
      // Both stacks grow and shrink together, so the closer of each open scope sits at the index
      // of its opener.
      open_prefixes_.push_back(p->prefix);
      open_suffixes_.push_back(p->suffix);
    } else if (std::holds_alternative<SuffixChunkable>(c)) {
      // A closer ends the innermost open scope right away. Counting closes
      // and popping them when the chunk is emitted would pop the wrong
      // scope when a sibling scope opened after the close in the same chunk.
      if (!open_prefixes_.empty()) open_prefixes_.pop_back();
      if (!open_suffixes_.empty()) open_suffixes_.pop_back();
    }
  }

  std::vector<Chunk> chunks_;
  std::vector<AnyChunkable> deferred_;
  std::vector<ContextElement> prefixes_;
  std::vector<PositionedText> content_;
  std::vector<ContextElement> open_prefixes_;
  std::vector<ContextElement> open_suffixes_;
  size_t size_ = 0;
};

// After an annotated element: closers, markers and empty pieces that follow
// it still belong to its chunk.
bool joins_annotated_chunk(const AnyChunkable& c) {
  if (std::holds_alternative<SuffixChunkable>(c) || std::holds_alternative<AnnotatedChunkable>(c)) return true;
  if (std::holds_alternative<NodeChunkable>(c) || std::holds_alternative<TextChunkable>(c)) {
    return measure(c) == 0 && !deferrable(c);
  }
  return false;
}

}  // namespace

std::expected<std::vector<Chunk>, Error> GreedyChunker::chunk(RopeSlice text, const ConfigurableSplitter& splitter,
                                                              std::vector<AnyChunkable> work) const {
  ChunkingState state;
  while (!work.empty()) {
    AnyChunkable c = std::move(work.back());
    work.pop_back();
    size_t m = measure(c);
    size_t total = state.size() + m;
    // Strictly below the maximum; a piece that would reach it exactly goes to the code after this
    // block.
    if (total < max_chunk_size) {
      if (deferrable(c)) {
        state.defer(std::move(c));
        continue;
      }
      bool annotated = std::holds_alternative<AnnotatedChunkable>(c);
      state.add_content(std::move(c));
      if (annotated) {
        // Only the top of the stack is looked at, so the first piece that does not join ends the
        // run and stays for the next chunk.
        while (!work.empty() && joins_annotated_chunk(work.back())) {
          AnyChunkable next = std::move(work.back());
          work.pop_back();
          state.add_content(std::move(next));
        }
        state.finalize_chunk();
      }
      continue;
    }
    // With limits 50 and 100, a pending size of 60 and a piece of 50, the chunk is closed and the
    // piece starts a new one whole. With 40 pending and a piece of 70 nothing is closed; 110 is
    // above 100, so an openable node is split and anything else is added as it is.
    if (state.size() > min_chunk_size) state.finalize_chunk();
    if (is_openable_node(c) && m + state.size() > max_chunk_size) {
      auto pieces = split(std::move(c), text, splitter);
      if (!pieces) return std::unexpected(pieces.error());
      push_pieces(work, std::move(*pieces));
    } else {
      state.add_content(std::move(c));
    }
  }
  state.finalize_chunk();
  return state.take();
}

}  // namespace tree_chunk
