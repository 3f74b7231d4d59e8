// Walk handles, selectors, range extractors and the splitter on real trees.
#include <gtest/gtest.h>

#include <cstring>

#include "test_support.hpp"
#include "tree_chunk/splitter.hpp"

namespace tree_chunk {
namespace {

using test::str;

struct JsTree {
  const TSLanguage* lang = grammar_language(Grammar::JavaScript);
  std::string text;
  Rope rope;
  test::OwnedTree tree;
  explicit JsTree(std::string t, Grammar g = Grammar::JavaScript)
      : lang(grammar_language(g)), text(t), rope(t), tree(test::parse(lang, t)) {}
  WalkStackHandle root() const { return WalkStackHandle::root(tree.root()); }
  TSSymbol kind(const char* name) const {
    return ts_language_symbol_for_name(lang, name, static_cast<uint32_t>(std::strlen(name)), true);
  }
  TSFieldId field(const char* name) const {
    return ts_language_field_id_for_name(lang, name, static_cast<uint32_t>(std::strlen(name)));
  }
  std::string text_of(const WalkStackHandle& h) const {
    TSNode n = h.node();
    return text.substr(ts_node_start_byte(n), ts_node_end_byte(n) - ts_node_start_byte(n));
  }
};

std::vector<std::string> run(const JsTree& t, SiblingIterator it) {
  std::vector<std::string> out;
  while (auto h = it.next()) out.push_back(t.text_of(*h));
  return out;
}

TEST(WalkStackHandle, Moves) {
  JsTree t("f(a, b);\ng();\n");
  auto stmt = WalkStackHandle::first_child(t.root());
  ASSERT_TRUE(stmt);
  EXPECT_EQ(t.text_of(*stmt), "f(a, b);");
  auto call = WalkStackHandle::first_named_child(stmt->scoped_clone());
  auto args = WalkStackHandle::child_by_field_id(std::move(*call), t.field("arguments"));
  ASSERT_TRUE(args);
  EXPECT_EQ(t.text_of(*args), "(a, b)");
  auto last = WalkStackHandle::last_named_child(args->scoped_clone());
  EXPECT_EQ(t.text_of(*last), "b");
  EXPECT_FALSE(WalkStackHandle::first_child(std::move(*last)));  // a leaf

  JsTree empty_args("g();");
  auto g_call = WalkStackHandle::first_named_child(*WalkStackHandle::first_child(empty_args.root()));
  auto g_args = WalkStackHandle::child_by_field_id(std::move(*g_call), empty_args.field("arguments"));
  ASSERT_TRUE(g_args);
  EXPECT_FALSE(WalkStackHandle::last_named_child(std::move(*g_args)));  // only "(" and ")"
}

TEST(WalkStackHandle, SiblingRuns) {
  JsTree t("a;\nb;\nc;\nd;\n");
  auto children = [&] {
    std::vector<WalkStackHandle> out;
    ChildIterator it(WalkStackHandle::first_child(t.root()));
    while (auto h = it.next()) out.push_back(std::move(*h));
    return out;
  };
  EXPECT_TRUE(run(t, SiblingIterator::siblings(t.root(), t.root())).empty());
  {
    auto c = children();
    EXPECT_EQ(run(t, SiblingIterator::siblings(c[1].scoped_clone(), c[1].scoped_clone())),
              (std::vector<std::string>{"b;"}));
    EXPECT_EQ(run(t, SiblingIterator::siblings(c[1].scoped_clone(), c[2].scoped_clone())),
              (std::vector<std::string>{"b;", "c;"}));
    // An end before the start runs to the last sibling.
    EXPECT_EQ(run(t, SiblingIterator::siblings(c[2].scoped_clone(), c[0].scoped_clone())),
              (std::vector<std::string>{"c;", "d;"}));
  }
  // A handle whose walker is rooted at its own node still reaches later
  // siblings, through its parent.
  auto first = WalkStackHandle::first_named_child(t.root());
  auto last = WalkStackHandle::last_named_child(t.root());
  std::vector<WalkStackHandle> kept;
  {
    auto it = SiblingIterator::siblings(std::move(*first), std::move(*last));
    while (auto h = it.next()) kept.push_back(std::move(*h));
  }
  ASSERT_EQ(kept.size(), 4u);
  // Yielded handles outlive their iterator and can move on.
  auto inner = WalkStackHandle::first_child(std::move(kept[3]));
  ASSERT_TRUE(inner);
  EXPECT_EQ(t.text_of(*inner), "d");
}

TEST(Selectors, TopLevelParentAndChildren) {
  JsTree t("f(1);\n");
  auto root = t.root();
  auto stmt = WalkStackHandle::first_child(root.scoped_clone());
  auto call = WalkStackHandle::first_child(stmt->scoped_clone());
  IsTopLevelNode top;
  EXPECT_FALSE(top.matches(root));
  EXPECT_TRUE(top.matches(*stmt));
  EXPECT_FALSE(top.matches(*call));

  ParentNodeSelector parent_is_stmt(std::make_unique<NodeKindSelector>(t.kind("expression_statement")));
  EXPECT_FALSE(parent_is_stmt.matches(root));
  EXPECT_TRUE(parent_is_stmt.matches(*call));

  AnyChildMatches has_semicolon(std::make_unique<NodeKindSelector>(
      ts_language_symbol_for_name(t.lang, ";", 1, false)));
  EXPECT_TRUE(has_semicolon.matches(*stmt));  // anonymous children count
  auto number = WalkStackHandle::first_named_child(
      *WalkStackHandle::child_by_field_id(call->scoped_clone(), t.field("arguments")));
  AnyChildMatches anything(std::make_unique<NodeKindSelector>(t.kind("number")));
  EXPECT_FALSE(anything.matches(*number));  // a leaf

  NodeExtractorMatches missing_field(std::make_unique<NamedChildExtractor>(t.field("body")),
                                     std::make_unique<NoNodeSelector>());
  EXPECT_FALSE(missing_field.matches(*call));
  NodeExtractorMatches function_is_f(std::make_unique<NamedChildExtractor>(t.field("function")),
                                     std::make_unique<NodeKindSelector>(t.kind("identifier")));
  EXPECT_TRUE(function_is_f.matches(*call));
}

TEST(RangeExtractors, FieldsChildrenAndFallback) {
  JsTree t("class A { m() {} }\nclass B {}\nf();\n");
  std::vector<WalkStackHandle> top;
  ChildIterator it(WalkStackHandle::first_child(t.root()));
  while (auto h = it.next()) top.push_back(std::move(*h));
  ASSERT_EQ(top.size(), 3u);

  NamedChildRangeExtractor body(t.field("body"));
  auto both = body.extract(HandleRange{top[0].scoped_clone(), top[1].scoped_clone()});
  ASSERT_TRUE(both);
  EXPECT_EQ(t.text_of(both->start), "{ m() {} }");
  EXPECT_EQ(t.text_of(both->end), "{}");
  // The end has no such field: nothing.
  EXPECT_FALSE(body.extract(HandleRange{top[0].scoped_clone(), top[2].scoped_clone()}));

  NamedChildrenRangeExtractor children;
  auto class_body = WalkStackHandle::child_by_field_id(top[1].scoped_clone(), t.field("body"));
  EXPECT_FALSE(children.extract(HandleRange{class_body->scoped_clone(), class_body->scoped_clone()}));

  FallbackRangeExtractor fallback(std::make_unique<NamedChildRangeExtractor>(t.field("declaration")),
                                  std::make_unique<NamedChildrenRangeExtractor>());
  auto r = fallback.extract(HandleRange{top[0].scoped_clone(), top[0].scoped_clone()});
  ASSERT_TRUE(r);
  EXPECT_EQ(t.text_of(r->start), "A");
  EXPECT_EQ(t.text_of(r->end), "{ m() {} }");
}

std::string describe(const AnyChunkable& c) {
  switch (c.index()) {
    case 0: {
      const auto& n = std::get<NodeChunkable>(c);
      return std::string(n.is_comment ? "Comment" : "Node") + "(" + str(n.text) + ")";
    }
    case 1: {
      const auto& t = std::get<TextChunkable>(c);
      return std::string(t.is_whitespace ? "Space" : "Text") + "(" + str(t.text) + ")";
    }
    case 2: {
      const auto& p = std::get<PrefixChunkable>(c);
      return "Prefix(" + str(p.prefix.positioned_text) + "|" + str(p.suffix.positioned_text) + ")";
    }
    case 3: return "Suffix(" + str(std::get<SuffixChunkable>(c).suffix.positioned_text) + ")";
    default: return "Annotated";
  }
}

std::vector<std::string> describe_all(const std::vector<AnyChunkable>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(describe(p));
  return out;
}

TEST(Splitter, TypeScriptClassIsWrapped) {
  JsTree t("class A {\n  x = 1;\n  m() {}\n}\n", Grammar::TypeScript);
  auto splitter = *TypeScriptChunker::new_splitter(t.lang);
  auto pieces = splitter->split(t.rope.whole(), t.root());
  ASSERT_TRUE(pieces);
  EXPECT_EQ(describe_all(*pieces), (std::vector<std::string>{"Node(class A {\n  x = 1;\n  m() {}\n})", "Annotated", "Space(\n)"}));
  auto inner = split(std::move((*pieces)[0]), t.rope.whole(), *splitter);
  ASSERT_TRUE(inner);
  EXPECT_EQ(describe_all(*inner),
            (std::vector<std::string>{"Prefix(class A {\n  |\n})", "Node(x = 1)", "Node(;)", "Space(\n  )",
                                      "Node(m() {})", "Annotated", "Suffix(\n})"}));
  const auto& prefix = std::get<PrefixChunkable>((*inner)[0]);
  EXPECT_EQ(prefix.prefix.trailing_indicator, "// ...");
  EXPECT_FALSE(prefix.prefix.leading_indicator);
  EXPECT_EQ(prefix.suffix.leading_indicator, "// ...");
  EXPECT_EQ(prefix.element_kind, 0);
  EXPECT_FALSE(std::get<SuffixChunkable>(inner->back()).suffix.leading_indicator);
}

TEST(Splitter, RuleOrderFallbackAndSelectors) {
  JsTree t("/* c */ f(1) ;\n");
  const TSSymbol stmt = t.kind("expression_statement");
  const TSSymbol comment = t.kind("comment");
  // Two matching rules: the earlier one splits.
  ConfigurableSplitter s(std::make_unique<NodeKindSelector>(comment), std::make_unique<NodeKindSelector>(comment));
  s.add_rule(std::make_unique<NodeKindSelector>(stmt),
             std::make_unique<WrapperSplitterHandler>(std::nullopt, std::make_unique<NamedChildrenRangeExtractor>(), 3))
      .add_rule(std::make_unique<NodeKindSelector>(stmt), std::make_unique<FallbackHandler>());
  auto root = s.split(t.rope.whole(), t.root());
  ASSERT_TRUE(root);
  // No rule for the program: its children and the white space between them;
  // the comment is matched by both selectors.
  EXPECT_EQ(describe_all(*root),
            (std::vector<std::string>{"Comment(/* c */)", "Annotated", "Space( )", "Node(f(1) ;)", "Space(\n)"}));
  auto stmt_pieces = split(std::move((*root)[3]), t.rope.whole(), s);
  ASSERT_TRUE(stmt_pieces);
  EXPECT_EQ(describe_all(*stmt_pieces), (std::vector<std::string>{"Prefix(| ;)", "Node(f(1))", "Suffix( ;)"}));

  // A wrapper whose field is missing falls back to the named children.
  JsTree cls("class A extends B {}\n");
  auto ts = *TypeScriptChunker::new_splitter(cls.lang);
  ConfigurableSplitter body_rule(std::make_unique<NoNodeSelector>(), std::make_unique<NoNodeSelector>());
  body_rule.add_rule(std::make_unique<NodeKindSelector>(cls.kind("class_declaration")),
                     std::make_unique<WrapperSplitterHandler>(
                         "// ...", std::make_unique<NamedChildRangeExtractor>(cls.field("value")), 0));
  auto top = body_rule.split(cls.rope.whole(), cls.root());
  auto pieces = split(std::move((*top)[0]), cls.rope.whole(), body_rule);
  ASSERT_TRUE(pieces);
  EXPECT_EQ(describe_all(*pieces), (std::vector<std::string>{"Prefix(class |)", "Node(A)", "Space( )",
                                                             "Node(extends B)", "Space( )", "Node({})", "Suffix()"}));

  // Splitting anything but a node is an error, never an abort.
  auto text_split = split(AnyChunkable(TextChunkable{}), t.rope.whole(), s);
  ASSERT_FALSE(text_split);
  EXPECT_EQ(text_split.error().message(), "TextChunkable is not splittable");
}

TEST(Splitter, LanguageRules) {
  // Without TypeScript-only kinds the JavaScript splitter still builds.
  EXPECT_TRUE(TypeScriptChunker::new_splitter(grammar_language(Grammar::JavaScript)));
  // A grammar without the fields the rules need is refused.
  auto bad = TypeScriptChunker::new_splitter(grammar_language(Grammar::Indentlang));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Field name not found");
  EXPECT_FALSE(PythonChunker::create(grammar_language(Grammar::Go)));

  // A top-level constant bound to an arrow function is annotated; the same
  // declaration inside a function is not.
  JsTree t("const f = () => 1;\nfunction g() { const h = () => 2; }\n", Grammar::TypeScript);
  auto s = *TypeScriptChunker::new_splitter(t.lang);
  auto top = s->split(t.rope.whole(), t.root());
  EXPECT_EQ(describe_all(*top), (std::vector<std::string>{"Node(const f = () => 1;)", "Annotated", "Space(\n)",
                                                          "Node(function g() { const h = () => 2; })", "Annotated",
                                                          "Space(\n)"}));
  auto g = split(std::move((*top)[3]), t.rope.whole(), *s);
  EXPECT_EQ(describe_all(*g), (std::vector<std::string>{"Prefix(function g() { | })", "Node(const h = () => 2;)",
                                                        "Suffix( })"}));

  auto noop = NoopChunker::create();
  EXPECT_EQ(noop->format_range(FileRange{{0, 10, 0}, {0, 20, 0}}), "// l10-l20");
  EXPECT_EQ(noop->ellipsis_format(), "// ...");
  auto py = *PythonChunker::create(grammar_language(Grammar::Python));
  EXPECT_EQ(py->format_range(FileRange{{0, 3, 0}, {0, 4, 0}}), "# l3-l4");
  EXPECT_EQ(py->ellipsis_format(), "# ...");
}

}  // namespace
}  // namespace tree_chunk

namespace tree_chunk {
namespace {

// Walking far down a deeply nested tree builds a long chain of parent
// links; dropping the innermost handle releases the chain without recursion.
TEST(WalkStackHandle, DeepChainsReleaseIteratively) {
  const size_t depth = 100'000;
  JsTree t(std::string(depth, '[') + std::string(depth, ']'));
  std::optional<WalkStackHandle> h = t.root();
  size_t steps = 0;
  while (true) {
    auto next = WalkStackHandle::first_named_child(h->scoped_clone());
    if (!next) break;
    h = std::move(next);
    ++steps;
  }
  EXPECT_GT(steps, depth);
  h.reset();
}

}  // namespace
}  // namespace tree_chunk
