#include "tree_chunk/router.hpp"

#include <future>

#include "tree_chunk/language_chunkers.hpp"

namespace tree_chunk {

ParserPool::Lease::~Lease() {
  if (pool_ && parser_) pool_->give_back(std::move(parser_));
}

ParserPool::Lease& ParserPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (pool_ && parser_) pool_->give_back(std::move(parser_));
    pool_ = std::move(other.pool_);
    parser_ = std::move(other.parser_);
  }
  return *this;
}

std::shared_ptr<ParserPool> ParserPool::create(size_t max_size, std::unique_ptr<TreeParserFactory> factory) {
  return std::shared_ptr<ParserPool>(new ParserPool(max_size, std::move(factory)));
}

size_t ParserPool::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

void ParserPool::borrow_async(Callback done) {
  {
    std::lock_guard lock(mutex_);
    if (slots_taken_ >= max_size_ || !waiters_.empty()) {
      waiters_.push_back(std::move(done));
      return;
    }
    ++slots_taken_;
  }
  grant(std::move(done));
}

ParserPool::BorrowResult ParserPool::borrow() {
  std::promise<BorrowResult> promise;
  auto future = promise.get_future();
  borrow_async([&promise](BorrowResult result) { promise.set_value(std::move(result)); });
  return future.get();
}

// Runs with one slot held for the caller.
void ParserPool::grant(Callback done) {
  std::unique_ptr<TreeSitterFileTreeParser> parser;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      parser = std::move(idle_.front());
      idle_.pop_front();
    }
  }
  if (!parser) {
    auto made = factory_->create_parser();
    if (!made) {
      free_slot();
      done(std::unexpected(
          Error("Error getting chunker: Error occurred while creating a new object: " + made.error().message())));
      return;
    }
    parser = std::move(*made);
    std::lock_guard lock(mutex_);
    ++created_;
  }
  done(Lease(shared_from_this(), std::move(parser)));
}

void ParserPool::give_back(std::unique_ptr<TreeSitterFileTreeParser> parser) {
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(parser));
  }
  free_slot();
}

void ParserPool::free_slot() {
  Callback next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      --slots_taken_;
      return;
    }
    // The slot passes straight to the longest waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  grant(std::move(next));
}

std::string_view file_type_extension(std::string_view file_type) {
  size_t dot = file_type.rfind('.');
  return dot == std::string_view::npos ? file_type : file_type.substr(dot + 1);
}

std::expected<DynPoolManager, Error> DynPoolManager::create(size_t max_size) {
  if (max_size == 0) return std::unexpected(Error("Parser pool size must be at least 1"));
  struct Group {
    std::initializer_list<const char*> extensions;
    Grammar grammar;
  };
  const Group groups[] = {
      {{"ts", "mts", "cts"}, Grammar::TypeScript},
      {{"tsx"}, Grammar::Tsx},
      {{"js", "mjs", "cjs"}, Grammar::JavaScript},
      {{"py"}, Grammar::Python},
      {{"rs"}, Grammar::Rust},
      {{"cpp", "hpp", "hxx"}, Grammar::Cpp},
      {{"c", "h"}, Grammar::C},
      {{"java"}, Grammar::Java},
      {{"go"}, Grammar::Go},
      {{}, Grammar::Indentlang},
  };
  DynPoolManager out;
  for (const Group& g : groups) {
    std::shared_ptr<const MutFileTreeManager> chunker;
    const TSLanguage* language = grammar_language(g.grammar);
    switch (g.grammar) {
      case Grammar::TypeScript:
      case Grammar::Tsx:
      case Grammar::JavaScript: {
        auto made = TypeScriptChunker::create(language);
        if (!made) return std::unexpected(made.error());
        chunker = std::move(*made);
        break;
      }
      case Grammar::Python: {
        auto made = PythonChunker::create(language);
        if (!made) return std::unexpected(made.error());
        chunker = std::move(*made);
        break;
      }
      default:
        chunker = NoopChunker::create();
    }
    auto manager = std::make_shared<const ParserManager>(
        ParserManager{ParserPool::create(max_size, std::make_unique<GrammarTreeParserFactory>(g.grammar)),
                      std::move(chunker)});
    if (g.grammar == Grammar::Indentlang) {
      out.fallback_ = manager;
    } else {
      for (const char* ext : g.extensions) out.extension_map_.emplace(ext, manager);
    }
  }
  return out;
}

std::shared_ptr<const ParserManager> DynPoolManager::get_pool(std::string_view file_type) const {
  auto it = extension_map_.find(file_type_extension(file_type));
  return it == extension_map_.end() ? nullptr : it->second;
}

std::shared_ptr<const ParserManager> DynPoolManager::route(std::string_view file_type) const {
  auto pool = get_pool(file_type);
  return pool ? pool : fallback_;
}

void DynPoolManager::get_parser_async(std::string_view file_type,
                                      std::function<void(std::expected<Borrowed, Error>)> done) const {
  auto manager = route(file_type);
  manager->pool->borrow_async([manager, done = std::move(done)](ParserPool::BorrowResult result) {
    if (!result) {
      done(std::unexpected(result.error()));
      return;
    }
    done(Borrowed{std::move(*result), manager});
  });
}

std::expected<DynPoolManager::Borrowed, Error> DynPoolManager::get_parser(std::string_view file_type) const {
  auto manager = route(file_type);
  auto lease = manager->pool->borrow();
  if (!lease) return std::unexpected(lease.error());
  return Borrowed{std::move(*lease), manager};
}

}  // namespace tree_chunk
