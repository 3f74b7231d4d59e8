#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <set>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>

#include "index_build/definition_extraction.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using K = DefinitionKind;
using L = DefinitionLanguage;

constexpr std::array kAllLanguages = {L::TypeScript, L::Tsx,  L::JavaScript, L::Python,
                                      L::Go,         L::Rust, L::Java,       L::C,
                                      L::Cpp,        L::CSharp, L::Ruby,     L::Php};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// (name, kind, start line, start column, end line, end column)
using Row = std::tuple<std::string, DefinitionKind, std::uint32_t, std::uint32_t, std::uint32_t,
                       std::uint32_t>;
std::vector<Row> rows(const std::vector<Definition>& defs) {
  std::vector<Row> out;
  for (const auto& d : defs)
    out.emplace_back(d.name, d.kind, d.start_line, d.start_column, d.end_line, d.end_column);
  return out;
}

std::vector<std::pair<std::string, DefinitionKind>> names_and_kinds(const std::vector<Definition>& defs) {
  std::vector<std::pair<std::string, DefinitionKind>> out;
  for (const auto& d : defs) out.emplace_back(d.name, d.kind);
  return out;
}

TEST(DefinitionGrammars, EveryGrammarIsAbi14AndEveryQueryCompiles) {
  for (const L language : kAllLanguages) {
    SCOPED_TRACE(static_cast<int>(language));
    const TSLanguage* grammar = definition_grammar(language);
    ASSERT_NE(grammar, nullptr);
    EXPECT_EQ(ts_language_abi_version(grammar), 14u);
    const std::string_view source = definition_query_source(language);
    std::uint32_t offset = 0;
    TSQueryError error = TSQueryErrorNone;
    TSQuery* query = ts_query_new(grammar, source.data(), static_cast<std::uint32_t>(source.size()),
                                  &offset, &error);
    EXPECT_EQ(error, TSQueryErrorNone) << "at byte " << offset;
    ASSERT_NE(query, nullptr);
    // Every capture name of every query is a definition kind.
    for (std::uint32_t i = 0; i < ts_query_capture_count(query); ++i) {
      std::uint32_t length = 0;
      const char* name = ts_query_capture_name_for_id(query, i, &length);
      EXPECT_TRUE(definition_kind_from_name(std::string_view(name, length)).has_value())
          << std::string_view(name, length);
    }
    ts_query_delete(query);
  }
}

TEST(DefinitionKinds, NamesRoundTripInAlphabeticalOrder) {
  for (std::size_t i = 0; i < kDefinitionKindCount; ++i) {
    const auto kind = static_cast<DefinitionKind>(i);
    EXPECT_EQ(definition_kind_from_name(definition_kind_name(kind)), kind);
    if (i > 0) {
      EXPECT_LT(definition_kind_name(static_cast<DefinitionKind>(i - 1)), definition_kind_name(kind));
    }
  }
  EXPECT_EQ(definition_kind_from_name("Function"), std::nullopt);
  EXPECT_EQ(definition_kind_from_name("definition.function"), std::nullopt);
  EXPECT_EQ(definition_kind_name(K::enum_member), "enum_member");
  EXPECT_EQ(static_cast<int>(K::variable), 20);
}

TEST(DefinitionLanguageChoice, ByLastExtensionOfWholePath) {
  const std::vector<std::pair<std::string_view, std::optional<L>>> cases = {
      {"src/Main.JAVA", L::Java},  {"include/util.H", L::Cpp},  {"types/a.d.ts", L::TypeScript},
      {"x.c", L::C},               {"x.h", L::Cpp},             {"x.c++", L::Cpp},
      {"x.H++", L::Cpp},           {"x.hxx", L::Cpp},           {"x.cs", L::CSharp},
      {"x.go", L::Go},             {"x.cjs", L::JavaScript},    {"x.jsx", L::JavaScript},
      {"x.mjs", L::JavaScript},    {"x.php", L::Php},           {"x.pyi", L::Python},
      {"x.rb", L::Ruby},           {"x.rs", L::Rust},           {"x.mts", L::TypeScript},
      {"x.cts", L::TypeScript},    {"x.tsx", L::Tsx},           {"Makefile", std::nullopt},
      {"trailing.", std::nullopt}, {"build.d/readme", std::nullopt}, {"x.javax", std::nullopt},
      {"x.phtml", std::nullopt},   {"x.md", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(definition_language_for_path(path), expected) << path;
}

TEST(DefinitionExtraction, SizeZeroByteAndExtensionLimits) {
  DefinitionParserCache cache;
  const std::string line = "int f(void);\n";
  std::string exact;
  while (exact.size() + line.size() <= kMaxDefinitionTextBytes) exact += line;
  exact.append(kMaxDefinitionTextBytes - exact.size(), ' ');
  ASSERT_EQ(exact.size(), 524288u);
  EXPECT_FALSE(extract_definitions(cache, "a.c", exact).empty());
  EXPECT_TRUE(extract_definitions(cache, "a.c", exact + " ").empty());

  EXPECT_TRUE(extract_definitions(cache, "a.c", std::string("int f(void);\0", 13)).empty());
  EXPECT_TRUE(extract_definitions(cache, "a.c", "").empty());
  EXPECT_TRUE(extract_definitions(cache, "Makefile", "int f(void);").empty());
  EXPECT_TRUE(extract_definitions(cache, "a.", "int f(void);").empty());
  EXPECT_FALSE(cache.holds(L::Python));
  EXPECT_TRUE(cache.holds(L::C));
}

TEST(DefinitionExtraction, PythonScopesDecideVariableOrField) {
  DefinitionParserCache cache;
  const auto defs = extract_definitions(cache, "m.py",
                                        "top = 1\n"
                                        "class C:\n"
                                        "    attr = 2\n"
                                        "    def method(self):\n"
                                        "        local = 3\n"
                                        "def func():\n"
                                        "    inner = 4\n");
  const std::vector<std::pair<std::string, K>> expected = {
      {"top", K::variable}, {"C", K::class_}, {"attr", K::field}, {"method", K::function}, {"func", K::function}};
  EXPECT_EQ(names_and_kinds(defs), expected);
}

TEST(DefinitionExtraction, TypeScriptAndTsxGiveTheSameResult) {
  DefinitionParserCache cache;
  const std::string text = "class A {\n  m() {}\n}\n";
  const auto ts = extract_definitions(cache, "a.ts", text);
  const std::vector<Row> expected = {{"A", K::class_, 0, 6, 0, 7}, {"m", K::method, 1, 2, 1, 3}};
  EXPECT_EQ(rows(ts), expected);
  EXPECT_EQ(extract_definitions(cache, "a.tsx", text), ts);
  EXPECT_TRUE(cache.holds(L::Tsx));
}

TEST(DefinitionExtraction, ColumnsCountUtf16CodeUnits) {
  DefinitionParserCache cache;
  // U+1F600 is two code units, U+00E9 one, a tab one; "\r" is an ordinary
  // character of its line.
  const auto defs = extract_definitions(cache, "a.js",
                                        "/*\xF0\x9F\x98\x80*/ function f() {}\r\n"
                                        "/*\xC3\xA9*/ function g() {}\n"
                                        "\tfunction h() {}\n"
                                        "let \xC3\xA9\xF0\x9F\x98\x80x = 1;\n");
  const std::vector<Row> expected = {{"f", K::function, 0, 16, 0, 17},
                                     {"g", K::function, 1, 15, 1, 16},
                                     {"h", K::function, 2, 10, 2, 11},
                                     {"\xC3\xA9\xF0\x9F\x98\x80x", K::variable, 3, 4, 3, 8}};
  EXPECT_EQ(rows(defs), expected);
}

TEST(DefinitionExtraction, TextOrderDuplicatesAndPrototypes) {
  DefinitionParserCache cache;
  // Two definitions of one name both count; a prototype names a function too.
  const auto c = extract_definitions(cache, "a.c",
                                     "int twice(int);\n"
                                     "int twice(int x) { return x; }\n"
                                     "#define LIMIT 3\n");
  const std::vector<Row> c_expected = {{"twice", K::function, 0, 4, 0, 9},
                                       {"twice", K::function, 1, 4, 1, 9},
                                       {"LIMIT", K::constant, 2, 8, 2, 13}};
  EXPECT_EQ(rows(c), c_expected);

  // Every declarator of a field declaration is a field.
  const auto java = extract_definitions(cache, "A.java", "class A { int x = 1, y; }");
  const std::vector<std::pair<std::string, K>> java_expected = {
      {"A", K::class_}, {"x", K::field}, {"y", K::field}};
  EXPECT_EQ(names_and_kinds(java), java_expected);
}

TEST(DefinitionExtraction, CacheSurvivesManyDocumentsAndIsMovable) {
  DefinitionParserCache cache;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(extract_definitions(cache, "x.go", "package p\nfunc F() {}\n").size(), 1u);
  DefinitionParserCache moved = std::move(cache);
  EXPECT_TRUE(moved.holds(L::Go));
  EXPECT_EQ(extract_definitions(moved, "x.go", "package p\nfunc G() {}\n").size(), 1u);
}

// The node binding of the same tree-sitter runtime and grammar versions is an
// independent reference: it parses the text as UTF-16 and reports columns in
// UTF-16 code units itself.
struct OracleCase {
  std::string grammar;
  L language;
  fs::path file;
};

std::string grammar_name(L language) {
  switch (language) {
    case L::TypeScript: return "typescript";
    case L::Tsx: return "tsx";
    case L::JavaScript: return "javascript";
    case L::Python: return "python";
    case L::Go: return "go";
    case L::Rust: return "rust";
    case L::Java: return "java";
    case L::C: return "c";
    case L::Cpp: return "cpp";
    case L::CSharp: return "c_sharp";
    case L::Ruby: return "ruby";
    case L::Php: return "php";
  }
  return {};
}

TEST(DefinitionExtraction, MatchesNodeBindingOnSamplesAndRealSources) {
  const fs::path root = DORVIL_SOURCE_DIR;
  const fs::path modules = root / "node_modules";
  if (!fs::exists(modules / "tree-sitter/build/Release/tree_sitter_runtime_binding.node"))
    GTEST_SKIP() << "tree-sitter node binding not built (run scripts/setup)";

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(root / "components/index_build/tests/definition_samples"))
    files.push_back(entry.path());
  // Real sources that happen to be on the machine: the runtime's C sources,
  // C++ headers, grammar definitions (JavaScript), type declarations, the
  // Python standard library and Go programs shipped with git.
  for (const fs::path& extra :
       {modules / "tree-sitter/vendor/tree-sitter/lib/src/query.c",
        modules / "tree-sitter/vendor/tree-sitter/lib/src/parser.c",
        modules / "node-addon-api/napi.h", modules / "tree-sitter-c-sharp/grammar.js",
        modules / "tree-sitter-typescript/common/define-grammar.js", modules / "tree-sitter/tree-sitter.d.ts",
        fs::path("/usr/lib/python3.11/json/decoder.py"), fs::path("/usr/lib/python3.11/argparse.py"),
        fs::path("/usr/share/doc/git/contrib/persistent-https/client.go")})
    if (fs::exists(extra)) files.push_back(extra);
  std::sort(files.begin(), files.end());

  std::vector<OracleCase> cases;
  nlohmann::json input = nlohmann::json::array();
  for (const auto& file : files) {
    const auto language = definition_language_for_path(file.string());
    ASSERT_TRUE(language.has_value()) << file;
    cases.push_back({grammar_name(*language), *language, file});
    input.push_back({{"grammar", cases.back().grammar},
                     {"query", std::string(definition_query_source(*language))},
                     {"file", file.string()}});
  }
  const fs::path input_path = fs::temp_directory_path() / ("definition_oracle_" + std::to_string(::getpid()) + ".json");
  std::ofstream(input_path) << input.dump();

  const std::string command = "NODE_PATH='" + modules.string() + "' node '" +
                              (root / "components/index_build/tests/definition_oracle.js").string() + "' '" +
                              input_path.string() + "'";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  fs::remove(input_path);
  ASSERT_EQ(status, 0) << output;
  const auto expected_all = nlohmann::json::parse(output);
  ASSERT_EQ(expected_all.size(), cases.size());

  DefinitionParserCache cache;
  std::set<L> languages_with_definitions;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].file.string());
    const std::string text = read_file(cases[i].file);
    std::vector<Row> expected;
    for (const auto& c : expected_all[i]) {
      const auto kind = definition_kind_from_name(c["kind"].get<std::string>());
      ASSERT_TRUE(kind.has_value());
      expected.emplace_back(c["name"].get<std::string>(), *kind, c["start_line"].get<std::uint32_t>(),
                            c["start_column"].get<std::uint32_t>(), c["end_line"].get<std::uint32_t>(),
                            c["end_column"].get<std::uint32_t>());
    }
    const auto actual = rows(extract_definitions(cache, cases[i].file.string(), text));
    EXPECT_EQ(actual, expected);
    if (!actual.empty()) languages_with_definitions.insert(cases[i].language);
  }
  EXPECT_EQ(languages_with_definitions.size(), kAllLanguages.size());
}

}  // namespace
}  // namespace varno
