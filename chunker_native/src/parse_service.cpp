#include "parse_service.hpp"

#include <tree_sitter/api.h>

#include <algorithm>

#include "tree_chunk/render.hpp"

namespace chunker {

using tree_chunk::Rope;

namespace {

struct ParseJob {
  std::string file_type;
  std::string path;
  Rope rope;
  ParseDone done;
};

struct ParseResult {
  OwnedFileTreeOps owned;
  bool use_tabs = false;
};

void parse_borrowed(const std::shared_ptr<Runtime>& runtime, std::shared_ptr<ParseJob> job,
                    tree_chunk::DynPoolManager::Borrowed borrowed) {
  std::shared_ptr<const tree_chunk::MutFileTreeManager> kept = borrowed.manager->manager;
  auto lease = std::make_shared<tree_chunk::ParserPool::Lease>(std::move(borrowed.lease));
  auto manager = borrowed.manager->manager;
  // Valid while the blocking thread runs: the runtime's state outlives its threads.
  const size_t* cancelled = runtime->cancellation_flag();
  runtime->spawn_blocking<std::expected<ParseResult, Error>>(
      [job, lease, manager, cancelled]() mutable -> std::expected<ParseResult, Error> {
        ParseResult result;
        result.use_tabs = tree_chunk::determine_indentation_type(job->rope.whole());
        result.owned.file_path = std::make_unique<std::string>(std::move(job->path));
        result.owned.rope = std::make_unique<Rope>(std::move(job->rope));
        result.owned.file_type = job->file_type;
        // A runtime shutting down stops the parse at once instead of at its
        // time limit: the last environment's clean-up waits for this thread.
        TSParser* raw = lease->parser().raw();
        ts_parser_set_cancellation_flag(raw, cancelled);
        auto ops = manager->parse_file(lease->parser(), *result.owned.file_path, result.owned.rope->whole());
        ts_parser_set_cancellation_flag(raw, nullptr);
        // The parser goes back to its pool before anything else happens.
        lease.reset();
        if (!ops) return std::unexpected(ops.error());
        result.owned.ops = std::move(*ops);
        return result;
      },
      [job, kept](std::expected<std::expected<ParseResult, Error>, std::string> joined) mutable {
        if (!joined) {
          job->done(std::unexpected(Error("Join error: " + joined.error())));
          return;
        }
        if (!*joined) {
          job->done(std::unexpected(joined->error()));
          return;
        }
        job->done(ParsedFile{kept, std::move((*joined)->owned), (*joined)->use_tabs});
      });
}

}  // namespace

void parse_rope_file(const std::shared_ptr<Runtime>& runtime,
                     std::shared_ptr<const tree_chunk::DynPoolManager> pools, std::string file_type,
                     std::string path, Rope rope, ParseDone done) {
  auto job = std::make_shared<ParseJob>(ParseJob{std::move(file_type), std::move(path), std::move(rope), std::move(done)});
  std::weak_ptr<Runtime> weak_runtime = runtime;
  // The grant may come on the thread that returns a parser (inside its lease
  // release), so the rest of the work moves back onto a worker.
  pools->get_parser_async(job->file_type, [job, weak_runtime, pools](
                                              std::expected<tree_chunk::DynPoolManager::Borrowed, Error> got) {
    auto runtime = weak_runtime.lock();
    if (!runtime) return;
    auto shared_got = std::make_shared<std::expected<tree_chunk::DynPoolManager::Borrowed, Error>>(std::move(got));
    runtime->spawn([job, weak_runtime, shared_got]() mutable {
      auto rt = weak_runtime.lock();
      if (!rt) return;
      if (!*shared_got) {
        job->done(std::unexpected(shared_got->error()));
        return;
      }
      parse_borrowed(rt, job, std::move(**shared_got));
    });
  });
}

std::string utf16_bounds_text(uint64_t index, size_t utf16_len) {
  return "Utf16 code-unit index out of bounds: utf16 index " + std::to_string(index) +
         ", Rope/RopeSlice utf16 length " + std::to_string(utf16_len);
}

std::expected<size_t, Error> utf16_to_byte(const Rope& text, uint64_t utf16) {
  if (utf16 > text.len_utf16()) return std::unexpected(Error(utf16_bounds_text(utf16, text.len_utf16())));
  return text.utf16_to_byte(static_cast<size_t>(utf16));
}

std::expected<Rope, Error> apply_changes(Rope text, const std::vector<FileChange>& changes) {
  for (const FileChange& change : changes) {
    uint64_t offset = change.range_offset;
    auto start = utf16_to_byte(text, offset);
    if (!start) return std::unexpected(Error("Failed to convert range offset to char: " + start.error().message()));
    uint64_t end_offset = offset + change.range_length;
    auto end = change.range_length == 0 ? start : utf16_to_byte(text, end_offset);
    if (!end) return std::unexpected(Error("Failed to convert range length to char: " + end.error().message()));
    auto edited = text.replace(*start, std::max(*start, *end), change.text);
    if (!edited) return std::unexpected(edited.error());
    text = std::move(*edited);
  }
  return text;
}

}  // namespace chunker
