#pragma once
// Parser pools per language group and the routing of file types to them.
//
// Thread safety: DynPoolManager is read-only after `create`; each pool is
// safe for concurrent borrows and returns. A borrowed parser belongs to its
// borrower until the Lease is dropped.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tree_chunk/file_tree.hpp"
#include "tree_chunk/types.hpp"

namespace tree_chunk {

// A bounded pool of parsers: created lazily, the longest-idle one handed out
// first, waiters served in arrival order without a time limit.
class ParserPool : public std::enable_shared_from_this<ParserPool> {
 public:
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    // Returns the parser held so far before taking the other one.
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    TreeSitterFileTreeParser& parser() { return *parser_; }

   private:
    friend class ParserPool;
    Lease(std::shared_ptr<ParserPool> pool, std::unique_ptr<TreeSitterFileTreeParser> parser)
        : pool_(std::move(pool)), parser_(std::move(parser)) {}
    std::shared_ptr<ParserPool> pool_;
    std::unique_ptr<TreeSitterFileTreeParser> parser_;
  };
  using BorrowResult = std::expected<Lease, Error>;
  using Callback = std::function<void(BorrowResult)>;

  static std::shared_ptr<ParserPool> create(size_t max_size, std::unique_ptr<TreeParserFactory> factory);

  // Calls `done` once a parser is available: at once, or on the thread that
  // returns a parser. No thread is held while waiting. Errors read
  // "Error getting chunker: Error occurred while creating a new object: ...".
  void borrow_async(Callback done);
  // Blocks the calling thread until a parser is available.
  BorrowResult borrow();

  size_t max_size() const { return max_size_; }
  size_t created() const;

 private:
  ParserPool(size_t max_size, std::unique_ptr<TreeParserFactory> factory)
      : max_size_(max_size), factory_(std::move(factory)) {}
  void grant(Callback done);
  void give_back(std::unique_ptr<TreeSitterFileTreeParser> parser);
  void free_slot();

  const size_t max_size_;
  std::unique_ptr<TreeParserFactory> factory_;
  mutable std::mutex mutex_;
  size_t slots_taken_ = 0;
  size_t created_ = 0;
  std::deque<std::unique_ptr<TreeSitterFileTreeParser>> idle_;
  std::deque<Callback> waiters_;
};

struct ParserManager {
  std::shared_ptr<ParserPool> pool;
  std::shared_ptr<const MutFileTreeManager> manager;
};

class DynPoolManager {
 public:
  // Builds the ten language groups; `max_size` 0 is rejected.
  static std::expected<DynPoolManager, Error> create(size_t max_size);

  // The group of the text after the last "." (the whole text without one).
  std::shared_ptr<const ParserManager> get_pool(std::string_view file_type) const;
  std::shared_ptr<const ParserManager> fallback() const { return fallback_; }
  // get_pool, else the fallback group.
  std::shared_ptr<const ParserManager> route(std::string_view file_type) const;

  struct Borrowed {
    ParserPool::Lease lease;
    std::shared_ptr<const ParserManager> manager;
  };
  void get_parser_async(std::string_view file_type, std::function<void(std::expected<Borrowed, Error>)> done) const;
  std::expected<Borrowed, Error> get_parser(std::string_view file_type) const;

 private:
  std::map<std::string, std::shared_ptr<const ParserManager>, std::less<>> extension_map_;
  std::shared_ptr<const ParserManager> fallback_;
};

std::string_view file_type_extension(std::string_view file_type);

}  // namespace tree_chunk
