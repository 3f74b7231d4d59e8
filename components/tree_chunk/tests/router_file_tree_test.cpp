// Language routing, parser pools, parse time limits and shared file trees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_support.hpp"
#include "tree_chunk/indentlang.h"
#include "tree_chunk/render.hpp"

namespace tree_chunk {
namespace {

using namespace std::chrono_literals;

TEST(Router, ExtensionsPickPools) {
  auto pools = DynPoolManager::create(1);
  ASSERT_TRUE(pools);
  auto ts = pools->get_pool("ts");
  ASSERT_TRUE(ts);
  EXPECT_EQ(pools->get_pool("a.d.ts"), ts);
  EXPECT_EQ(pools->get_pool("x.mts"), ts);
  EXPECT_NE(pools->get_pool("x.tsx"), ts);
  EXPECT_EQ(pools->get_pool("h"), pools->get_pool("c"));
  for (const char* none : {"Makefile", "file.", "TS", "x.jsx", "x.pyi", "src.v2/Makefile", ""}) {
    EXPECT_FALSE(pools->get_pool(none)) << none;
    EXPECT_EQ(pools->route(none), pools->fallback()) << none;
  }
  auto borrowed = pools->get_parser("README.TS");
  ASSERT_TRUE(borrowed);
  EXPECT_EQ(borrowed->lease.parser().language(), tree_sitter_indentlang());

  auto zero = DynPoolManager::create(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "Parser pool size must be at least 1");
}

TEST(Router, PoolOfOneHandsTheSameParserToTheNextWaiter) {
  auto pools = DynPoolManager::create(1);
  auto first = pools->get_parser("ts");
  ASSERT_TRUE(first);
  TreeSitterFileTreeParser* parser = &first->lease.parser();

  // Another language does not wait.
  auto other = pools->get_parser("py");
  ASSERT_TRUE(other);

  std::atomic<bool> got{false};
  TreeSitterFileTreeParser* second_parser = nullptr;
  std::thread waiter([&] {
    auto second = pools->get_parser("cts");
    second_parser = &second->lease.parser();
    got = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got);
  { auto released = std::move(*first); }
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(second_parser, parser);
  EXPECT_EQ(pools->get_pool("ts")->pool->created(), 1u);
}

// A factory whose parsers cannot be made.
class RefusedGrammar final : public TreeParserFactory {
 public:
  std::expected<std::unique_ptr<TreeSitterFileTreeParser>, Error> create_parser() const override {
    return TreeSitterFileTreeParser::create_parser(nullptr);
  }
};

TEST(Router, ReassignedLeaseReturnsItsParser) {
  auto pool = ParserPool::create(1, std::make_unique<GrammarTreeParserFactory>(Grammar::Go));
  auto lease = pool->borrow();
  ASSERT_TRUE(lease);
  ParserPool::Lease held = std::move(*lease);
  // The other lease was empty; taking a new one over `held` must return it.
  std::thread t([&] {
    auto again = pool->borrow();
    ASSERT_TRUE(again);
  });
  held = std::move(*lease);
  t.join();
  EXPECT_EQ(pool->created(), 1u);
}

TEST(Router, FailedCreationFreesTheSlot) {
  auto pool = ParserPool::create(1, std::make_unique<RefusedGrammar>());
  for (int i = 0; i < 2; ++i) {
    auto lease = pool->borrow();
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().message(),
              "Error getting chunker: Error occurred while creating a new object: Error loading grammar");
  }
}

std::string statements(size_t bytes) {
  std::string text;
  while (text.size() + 9 <= bytes) text += "let a=1;\n";
  text.append(bytes - text.size(), ' ');
  return text;
}

TEST(FileTree, ParseTimeLimit) {
  auto pools = DynPoolManager::create(1);
  auto borrowed = pools->get_parser("ts");
  ASSERT_TRUE(borrowed);
  auto& parser = borrowed->lease.parser();
  const auto& manager = *borrowed->manager->manager;
  parser.set_time_limit(0us);

  Rope over(statements(1'000'001));
  auto big = manager.parse_file(parser, "big.ts", over.whole());
  ASSERT_TRUE(big);
  EXPECT_TRUE((*big)->chunk(0, 100)->empty());
  EXPECT_TRUE((*big)->get_outline()->empty());

  Rope at_limit(statements(1'000'000));
  auto refused = manager.parse_file(parser, "limit.ts", at_limit.whole());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to parse code");

  std::string with_nul = statements(200'000);
  with_nul[1000] = '\0';
  Rope nul(with_nul);
  auto zero = manager.parse_file(parser, "nul.ts", nul.whole());
  ASSERT_TRUE(zero);
  EXPECT_TRUE((*zero)->chunk(0, 100)->empty());
  EXPECT_TRUE((*zero)->contextualize({ByteRange{0, 10}})->empty());
  EXPECT_TRUE((*zero)->compress({ByteRange{0, 10}}, 3, std::nullopt)->empty());

  // Nothing of a cut-off parse is resumed by the next one.
  parser.set_time_limit(1s);
  Rope small("let b = 2;\n");
  auto ok = manager.parse_file(parser, "small.ts", small.whole());
  ASSERT_TRUE(ok);
  auto chunks = (*ok)->chunk(0, 100);
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ(render_chunk(false, chunks->front()), "let b = 2;");
}

TEST(FileTree, NulTextInTheFallbackGrammarIsNotChunked) {
  auto start = std::chrono::steady_clock::now();
  auto file = test::parse_file("txt", std::string("a\n  b\0c\n", 8));
  ASSERT_TRUE(file.ops);
  EXPECT_TRUE(file.ops->chunk(0, 100)->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  auto text = test::parse_file("txt", "a\n  b\n  c\nd\n");
  auto chunks = text.ops->chunk(0, 1000);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ(render_chunk(false, chunks->front()), "a\n  b\n  c\nd\n");
}

TEST(FileTree, SharedBetweenThreads) {
  auto file = test::parse_file("py", test::read_file("/usr/lib/python3.11/textwrap.py"));
  ASSERT_TRUE(file.ops);
  auto render_all = [&] {
    std::string out;
    auto chunks = file.ops->chunk(200, 800);
    auto outline = file.ops->get_outline();
    for (const auto& c : *chunks) out += render_chunk(false, c) + "\x1e";
    for (const auto& e : *outline) {
      out += std::visit([](const auto& x) { return x.context.positioned_text.text.to_string(); }, e);
    }
    return out;
  };
  const std::string alone = render_all();
  ASSERT_FALSE(alone.empty());
  std::string a, b;
  std::thread t1([&] { a = render_all(); });
  std::thread t2([&] { b = render_all(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, alone);
  EXPECT_EQ(b, alone);
}

}  // namespace
}  // namespace tree_chunk
