// Contextualizer, depth-limited compressor and outliner on TypeScript files.
#include <gtest/gtest.h>

#include <set>

#include "test_support.hpp"
#include "tree_chunk/compressor.hpp"

namespace tree_chunk {
namespace {

using test::parse_file;
using test::str;

std::vector<std::string> describe(const std::vector<ContextualizedElement>& elements) {
  std::vector<std::string> out;
  for (const auto& e : elements) {
    if (const auto* i = std::get_if<ContextInner>(&e)) out.push_back("Inner(" + str(i->text) + ")");
    if (const auto* p = std::get_if<ContextPrefix>(&e)) out.push_back("Prefix(" + str(p->context.positioned_text) + ")");
    if (const auto* s = std::get_if<ContextSuffix>(&e)) out.push_back("Suffix(" + str(s->context.positioned_text) + ")");
    if (std::holds_alternative<ContextEllipsis>(e)) out.push_back("...");
  }
  return out;
}

std::vector<std::string> describe(const std::vector<OutlineElement>& elements) {
  std::vector<std::string> out;
  for (const auto& e : elements) {
    if (const auto* p = std::get_if<OutlinePrefix>(&e)) {
      out.push_back("Open" + std::to_string(p->element_kind) + "(" + str(p->context.positioned_text) + ")");
    } else {
      const auto& s = std::get<OutlineSuffix>(e);
      out.push_back("Close" + std::to_string(s.element_kind) + "(" + str(s.context.positioned_text) + ")");
    }
  }
  return out;
}

ByteRange range_of(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  return ByteRange{at, at + needle.size()};
}

const std::string kClass = "class A {\n  m() {\n    let a = 1;\n    let b = 2;\n  }\n  n() {}\n}\nf();\n";

TEST(Contextualizer, RangeInsideAMethod) {
  auto file = parse_file("ts", kClass);
  auto out = file.ops->contextualize({range_of(kClass, "let a = 1;")});
  ASSERT_TRUE(out);
  EXPECT_EQ(describe(*out), (std::vector<std::string>{"Prefix(class A {\n  )", "Prefix(m() {\n    )", "...",
                                                      "Inner(let a = 1;)", "Suffix(\n  })", "Suffix(\n})", "..."}));
  const auto& prefix = std::get<ContextPrefix>((*out)[0]);
  EXPECT_EQ(prefix.file_range.start.byte, 0u);
  EXPECT_EQ(prefix.file_range.end.byte, kClass.find("\nf();"));
}

TEST(Contextualizer, EdgeCases) {
  auto file = parse_file("ts", kClass);
  // No ranges: the root is split by the fallback handler, so nothing.
  EXPECT_TRUE(file.ops->contextualize({})->empty());

  // Two ranges in one method: one ellipsis between their runs. Only nodes
  // cut by a range boundary are opened, down to the leaves the ranges touch.
  auto two = file.ops->contextualize({range_of(kClass, "let a"), range_of(kClass, "b = 2")});
  EXPECT_EQ(describe(*two),
            (std::vector<std::string>{"Prefix(class A {\n  )", "Prefix(m() {\n    )", "...", "Inner(let )", "Inner()",
                                      "Inner(a)", "Suffix()", "Suffix(;)", "Prefix(let )", "...", "Inner(b = 2)",
                                      "Suffix(;)", "Suffix(\n  })", "Suffix(\n})", "..."}));

  // A range cutting a string literal keeps the whole token.
  std::string text = "let s = \"hello world\";\n";
  auto str_file = parse_file("ts", text);
  auto cut = str_file.ops->contextualize({range_of(text, "lo wo")});
  EXPECT_EQ(describe(*cut), (std::vector<std::string>{"Prefix(let )", "Prefix(s = \")", "...", "Inner(hello world)",
                                                      "Suffix(\")", "Suffix(;)", "..."}));

  // The whole file: every top-level piece, an ellipsis after annotated ones.
  std::string small = "function a() {}\nlet x = 1;\n";
  auto whole_file = parse_file("ts", small);
  auto whole = whole_file.ops->contextualize({ByteRange{0, small.size()}});
  EXPECT_EQ(describe(*whole), (std::vector<std::string>{"...", "Inner(function a() {})", "...", "Inner(\n)",
                                                        "Inner(let x = 1;)", "Inner(\n)"}));
}

TEST(Compressor, DepthLimitsAndThresholds) {
  auto file = parse_file("ts", kClass);
  ByteRange inside = range_of(kClass, "let a = 1;");
  EXPECT_TRUE(file.ops->compress({inside}, 0, std::nullopt)->empty());
  EXPECT_TRUE(file.ops->compress({}, 10, std::nullopt)->empty());
  EXPECT_EQ(describe(*file.ops->compress({inside}, 1, std::nullopt)),
            (std::vector<std::string>{"Open0(class A {\n  )", "Close0(\n})"}));
  EXPECT_EQ(describe(*file.ops->compress({inside}, 2, std::nullopt)),
            (std::vector<std::string>{"Open0(class A {\n  )", "Open4(m() {\n    )", "Close4(\n  })", "Close0(\n})"}));

  std::string text =
      "interface I { a: number }\ntype T = { b: string };\nmodule M { const c = 1; }\n"
      "function f() { const g = () => 1; }\nclass C { m() {} }\n";
  auto kinds = parse_file("ts", text);
  auto all = kinds.ops->compress({ByteRange{0, text.size()}}, 100, std::nullopt);
  auto kept = kinds.ops->compress({ByteRange{0, text.size()}}, 100, uint8_t{3});
  ASSERT_TRUE(all && kept);
  std::set<uint8_t> all_kinds, kept_kinds;
  for (const auto& e : *all) std::visit([&](const auto& x) { all_kinds.insert(x.element_kind); }, e);
  for (const auto& e : *kept) std::visit([&](const auto& x) { kept_kinds.insert(x.element_kind); }, e);
  EXPECT_EQ(all_kinds, (std::set<uint8_t>{0, 1, 4, 6, 7, 9, 12}));
  EXPECT_EQ(kept_kinds, (std::set<uint8_t>{0, 1, 6, 7}));
  EXPECT_EQ(importance_level(3), 4);
  EXPECT_EQ(importance_level(8), 5);
  EXPECT_EQ(importance_level(200), 0);
}

TEST(Outliner, NestedWrappedElements) {
  std::string text = "class A {\n  m() { return 1; }\n  n() { x = 1; }\n}\n";
  auto file = parse_file("ts", text);
  auto out = file.ops->get_outline();
  ASSERT_TRUE(out);
  EXPECT_EQ(describe(*out), (std::vector<std::string>{"Open0(class A {\n  )", "Open4(m() { )", "Close4( })",
                                                      "Open4(n() { )", "Close4( })", "Close0(\n})"}));

  // A method with an empty body wraps from its name to its body.
  auto empty = parse_file("ts", "class B { n() {} }");
  EXPECT_EQ(describe(*empty.ops->get_outline()),
            (std::vector<std::string>{"Open0(class B { )", "Open4()", "Close4()", "Close0( })"}));
  const auto& cls = std::get<OutlinePrefix>((*out)[0]);
  EXPECT_EQ(cls.file_range.start, (TextPosition{0, 0, 0}));
  EXPECT_EQ(cls.file_range.end, (TextPosition{text.size() - 1, 3, 1}));

  auto statements = parse_file("ts", "x = 1;\ny++;\n");
  EXPECT_TRUE(statements.ops->get_outline()->empty());
  auto go = parse_file("go", test::read_file(test::fixture_dir() + "/sample.go"));
  EXPECT_TRUE(go.ops->get_outline()->empty());
}

}  // namespace
}  // namespace tree_chunk

#include "tree_chunk/render.hpp"

namespace tree_chunk {
namespace {

TEST(Rendering, PartialContextAndOutline) {
  auto file = parse_file("ts", kClass);
  auto context = file.ops->contextualize({range_of(kClass, "let a = 1;")});
  ASSERT_TRUE(context);
  // Closers are written at their own places: the method's after "let b",
  // the class's after "n() {}".
  EXPECT_EQ(render_partial_context(false, *file.manager->manager, *context),
            "class A {\n  m() {\n    \n    // ...\n    let a = 1;\n" + std::string(14, ' ') + "\n  }\n" +
                std::string(8, ' ') + "\n}\n        // ...");
  // An opener on a line the buffer does not stand on gets a range marker.
  auto inner = file.ops->contextualize({range_of(kClass, "() {}")});
  std::string rendered = render_partial_context(true, *file.manager->manager, *inner);
  EXPECT_EQ(rendered.substr(0, 23), "class A {\n  \n\t\t// l5-l5");

  auto outline = file.ops->get_outline();
  ASSERT_TRUE(outline);
  EXPECT_EQ(render_outline(*outline),
            "class A {\n  // ...\nm() {\n    // ...\nlet \n\n\n;\nlet \n\n\n;\n\n  }\n// ...\n\n\n}");
  EXPECT_EQ(render_outline({}), "");
}

}  // namespace
}  // namespace tree_chunk
