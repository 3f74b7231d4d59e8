#include "parse_service.hpp"

#include <tree_sitter/api.h>

#include <algorithm>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>

#include "tree_chunk/render.hpp"

namespace chunker {

using tree_chunk::Rope;

namespace {

using Borrowed = tree_chunk::DynPoolManager::Borrowed;
using BorrowResult = std::expected<Borrowed, Error>;

struct ParseResult {
  OwnedFileTreeOps owned;
  bool use_tabs = false;
};

// Hands the awaiting task's completion to the pool. The grant may come on the
// thread that returns a parser (inside its lease release), so the task
// resumes on its own executor, never on that thread.
struct BorrowInitiation {
  std::shared_ptr<const tree_chunk::DynPoolManager> pools;
  std::string file_type;

  template <typename Handler>
  void operator()(Handler handler) const {
    // The pool keeps copies of its callbacks; the one grant moves the handler out.
    auto shared = std::make_shared<Handler>(std::move(handler));
    pools->get_parser_async(file_type, [shared](BorrowResult got) {
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor, [handler = std::move(*shared), got = std::move(got)]() mutable {
        std::move(handler)(std::move(got));
      });
    });
  }
};

base::rt::Task<BorrowResult> borrow_parser(std::shared_ptr<const tree_chunk::DynPoolManager> pools,
                                           std::string file_type) {
  BorrowInitiation initiation{std::move(pools), std::move(file_type)};
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>, void(BorrowResult)>(initiation, asio::use_awaitable);
  co_return co_await std::move(wait);
}

// "task panicked with message \"...\"", "task panicked" or "task was cancelled".
std::string join_error_text(const base::rt::JoinError& error) {
  if (error.kind == base::rt::JoinError::Kind::Cancelled) return error.message();
  if (error.text.empty()) return "task panicked";
  return "task panicked with message \"" + error.text + "\"";
}

}  // namespace

base::rt::Task<std::expected<ParsedFile, Error>> parse_rope_file(
    std::shared_ptr<const tree_chunk::DynPoolManager> pools, std::string file_type, std::string path, Rope rope) {
  base::rt::Runtime* runtime = base::rt::Runtime::current();
  if (runtime == nullptr) base::panic("a parse must run on the chunker runtime");
  auto borrow = borrow_parser(pools, file_type);
  BorrowResult borrowed = co_await std::move(borrow);
  if (!borrowed) co_return std::unexpected(borrowed.error());
  std::shared_ptr<const tree_chunk::MutFileTreeManager> manager = borrowed->manager->manager;
  const std::size_t* cancelled = runtime->cancellation_flag();
  auto parsing = runtime->spawn_blocking([lease = std::move(borrowed->lease), manager, cancelled,
                                          file_type = std::move(file_type), path = std::move(path),
                                          rope = std::move(rope)]() mutable -> std::expected<ParseResult, Error> {
    ParseResult result;
    result.use_tabs = tree_chunk::determine_indentation_type(rope.whole());
    result.owned.file_path = std::make_unique<std::string>(std::move(path));
    result.owned.rope = std::make_unique<Rope>(std::move(rope));
    result.owned.file_type = std::move(file_type);
    // A runtime shutting down stops the parse at once instead of at its time
    // limit: the last environment's clean-up waits for this thread.
    TSParser* raw = lease.parser().raw();
    ts_parser_set_cancellation_flag(raw, cancelled);
    auto ops = manager->parse_file(lease.parser(), *result.owned.file_path, result.owned.rope->whole());
    ts_parser_set_cancellation_flag(raw, nullptr);
    {
      // The parser goes back to its pool before anything else happens.
      tree_chunk::ParserPool::Lease returned = std::move(lease);
    }
    if (!ops) return std::unexpected(ops.error());
    result.owned.ops = std::move(*ops);
    return result;
  });
  auto join = parsing.join();
  auto joined = co_await std::move(join);
  if (!joined) co_return std::unexpected(Error("Join error: " + join_error_text(joined.error())));
  if (!*joined) co_return std::unexpected(joined->error());
  co_return ParsedFile{std::move(manager), std::move((*joined)->owned), (*joined)->use_tabs};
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
