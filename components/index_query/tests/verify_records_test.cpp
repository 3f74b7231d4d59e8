#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "test_support/rg_peer.hpp"
#include "index_query/verify_searcher.hpp"
#include "index_query/search_matcher.hpp"
#include "test_support/scratch.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::CollectingTarget;
using testing::Rec;

class TempDir : public test_support::ScratchDir {
 public:
  TempDir() : test_support::ScratchDir("varno-verify") {}
};

std::vector<Rec> our_records(const std::string& pattern, const QueryOptions& o, const std::string& file) {
  auto matcher = build_search_matcher(pattern, o);
  EXPECT_TRUE(matcher) << (matcher ? "" : matcher.error().message);
  if (!matcher) return {};
  CollectingTarget target;
  SinkConfig config{.max_lines = o.max_lines, .target = &target};
  std::vector<MatchSpan> positions;
  JsonMatchSink sink(file, *matcher, config, positions);
  LineSearcher searcher(*matcher, {o.context_before, o.context_after});
  int fd = open(file.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  auto r = searcher.search_file(fd, sink);
  close(fd);
  EXPECT_TRUE(r);
  return target.records();
}

// The same search over the bytes of a blob instead of an open file.
std::vector<Rec> our_blob_records(const std::string& pattern, const QueryOptions& o, const std::string& path,
                                  const std::string& bytes) {
  auto matcher = build_search_matcher(pattern, o);
  if (!matcher) return {};
  CollectingTarget target;
  SinkConfig config{.max_lines = o.max_lines, .target = &target};
  std::vector<MatchSpan> positions;
  JsonMatchSink sink(path, *matcher, config, positions);
  LineSearcher searcher(*matcher, {o.context_before, o.context_after});
  searcher.search_bytes(bytes, sink);
  return target.records();
}

struct Case {
  const char* name;
  std::string content;
  std::string pattern;
  QueryOptions options;
};

QueryOptions opts(std::function<void(QueryOptions&)> f) {
  QueryOptions o;
  o.literal = false;
  o.max_lines = std::nullopt;
  f(o);
  return o;
}

const std::string kCode =
    "fn main() {\n"
    "    let foo = 1;\n"
    "    // nothing here\n"
    "    let foobar = foo + 2;\n"
    "    print(foo);\n"
    "\n"
    "    FOO_BAR\n"
    "    Foo.foo()\n"
    "}\n";

std::string numbered_lines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "line " + std::to_string(i) + (i % 3 ? "\n" : " \t\n\n");
  return out;
}

std::vector<Case> cases() {
  auto none = opts([](QueryOptions&) {});
  return {
      {"plain", kCode, "foo", none},
      {"before_after_context", kCode, "print", opts([](auto& o) { o.context_before = 2; o.context_after = 2; })},
      {"overlapping_context", kCode, "let", opts([](auto& o) { o.context_before = 1; o.context_after = 1; })},
      {"max_count_with_after_context", "foo\nfoo\nfoo\nfoo\nbar\n", "foo",
       opts([](auto& o) { o.max_lines = 2; o.context_after = 1; })},
      {"max_count_context_line", "foo\nbar\nfoo\nbaz\nfoo\n", "foo",
       opts([](auto& o) { o.max_lines = 2; o.context_after = 1; })},
      {"whole_word", kCode + "foo foo\nfoo_bar.foo\n", "foo", opts([](auto& o) { o.whole_word = true; })},
      {"whole_word_regex", "ab abc a\n", "ab|abc|a", opts([](auto& o) { o.whole_word = true; })},
      {"case_insensitive", kCode + "K \xE2\x84\xAA k\n", "foo|k", opts([](auto& o) { o.case_insensitive = true; })},
      {"fixed_strings", "a.b axb a.b*\n(x)\n", "a.b", opts([](auto& o) { o.literal = true; })},
      {"fixed_strings_meta", "a.b axb a.b*\n(x) [y]\n", "(x)", opts([](auto& o) { o.literal = true; })},
      {"crlf", "foo\r\nbar foo\r\nfoo$\r\n", "foo$|bar", none},
      {"crlf_literal", "foo\r\nbar foo\r\n", "foo", none},
      {"utf16le_bom", std::string("\xFF\xFE" "h\0e\0l\0l\0o\0\n\0w\0o\0r\0l\0d\0\n\0", 24), "world",
       opts([](auto& o) { o.context_before = 1; })},
      {"utf16be_bom", std::string("\xFE\xFF" "\0h\0i\0\n\0\xD8\x3D\xDE\x00\0x\0\n", 18), "x|hi", none},
      {"utf8_bom", "\xEF\xBB\xBFhello\nhello\n", "^hello", none},
      {"nul_bytes", std::string("a\0foo\0b\nbar\0\nfoo\n", 17), "foo", none},
      {"no_final_newline", "foo\nbar\nfoo", "foo", opts([](auto& o) { o.context_before = 1; })},
      {"empty_matches", "ab\ncd\n\nxy", "x*", none},
      {"empty_pattern", "ab\n\ncd", "", none},
      {"anchors_per_line", "foo\nbar foo\n", "^foo|foo$", none},
      {"multiline_anchors", "foo\nbar foo\n", "^foo|foo$", opts([](auto& o) { o.multiline = true; })},
      {"unicode_classes", "caf\xC3\xA9 na\xC3\xAFve \xD9\xA3\n x_1 \xE2\x80\x83y\n", "\\w+|\\d|\\s", none},
      {"dot_and_invalid_utf8", "a\xFF" "b\n\xC3\xA9\n", "a.b|.", none},
      {"word_boundary_ascii_line", "foo_bar foo bar\n", "\\bfoo\\b", none},
      {"submatches_in_line", "foo bar foo\n", "foo", none},
      {"class_with_negation", "abc\n123\n", "[^a-z\\n]+", none},
      {"lazy_and_counted", "aaaa\nabab\n", "a{2,3}?|(?:ab){2}", none},
      {"word_boundary_unicode_line", "\xC3\xA9" "foo foo\xC3\xA9 foo \xD0\xB6\n", "\\bfoo\\b|\\b\xD0\xB6", none},
      {"not_word_boundary_unicode", "\xC3\xA9" "foo foo\n", "\\Bfoo", none},
      {"whole_word_unicode", "\xC3\xA9" "foo foo \xC3\xA9 foo\xC3\xA9\n", "foo|\xC3\xA9", opts([](auto& o) { o.whole_word = true; })},
      {"case_insensitive_unicode_literal", "\xC3\x89T\xC3\xA9 \xC3\xA9t\xC3\x89\n", "\xC3\xA9t\xC3\xA9",
       opts([](auto& o) { o.case_insensitive = true; o.literal = true; })},
      {"empty_matches_multibyte", "\xC3\xA9t\xE2\x82\xAC\n", "x*", none},
      {"empty_boundaries_multibyte", "\xC3\xA9t \xE2\x82\xAC\n", "\\b", none},
      {"unicode_case_fold_class", "STRASSE stra\xC3\x9F" "e \xE1\xBA\x9E\n", "(?i)stra\xC3\x9F" "e", none},
      // Lines holding a required literal without a match, literals absent
      // from the rest of the text, occurrences overlapping block edges.
      {"literal_lines_without_match", "x foo_probe(\nstatic int a_probe\nstatic int b_c_probe(x) static int d_probe(\n",
       "static int [a-z_]+_probe\\(", none},
      {"literal_alternatives_one_absent", "/* TODO: a */\nint x;\n// TODO\n" + std::string(70, 'T') + "ODO\nTODX\n",
       "TODO|FIXME", none},
      {"literal_with_anchor", "foo bar foo\nbar foo\nfoo\n", "foo$|^bar", none},
      {"literal_overlapping_itself", std::string(37, 'a') + "b aaab xaaab\naab\n" + std::string(20, 'a') + "b", "aaab\\b",
       none},
      {"literal_then_class", "ab\ncd ab12 ab ab3\nab", "ab[0-9]+", none},
      {"line_numbers_far_into_text", numbered_lines(1000) + "foo\n", "foo|line 7|9$", none},
      {"literal_alternatives_in_pattern_order", "xabcd abc ab\nbcd abcd\n", "ab|abc|bcd", none},
      {"literal_alternatives_longer_first", "xabcd abc ab\nbcd abcd\n", "abc|ab|bcd", none},
      {"literal_after_invalid_utf8", "\xC3" "ab\xC3\xA9 \xC3\xC3\xA9\n", "\xC3\xA9|ab", none},
      {"literal_at_end_without_newline", std::string(40, '-') + "needle", "nee+dle|nedle", none},
  };
}

TEST(VerifyRecords, EqualToCommandLineSearcher) {
  TempDir dir;
  for (const Case& c : cases()) {
    fs::path file = dir.path() / c.name;
    testing::write_file(file, c.content);
    std::vector<Rec> expected = testing::rg_records(c.pattern, c.options, {file.string()});
    std::vector<Rec> got = our_records(c.pattern, c.options, file.string());
    EXPECT_FALSE(expected.empty()) << "case " << c.name << ": the peer found nothing";
    EXPECT_EQ(our_blob_records(c.pattern, c.options, file.string(), c.content), expected) << "blob case " << c.name;
    EXPECT_EQ(got, expected) << "case " << c.name << "\n got:\n"
                             << ::testing::PrintToString(got) << "\n expected:\n"
                             << ::testing::PrintToString(expected);
  }
}

}  // namespace
}  // namespace varno

namespace varno {
namespace {

// Random patterns from a small grammar over a mixed-script text, checked
// record for record against the command-line searcher. Word boundaries are
// left to the fixture cases above: next to non-ASCII text the peer's own
// answers are inconsistent (it finds no \b at all in "\u00e9 "). Whole-word
// mode is drawn only for patterns whose matches start and end with word
// characters, where the peer's whole-word rule and ours coincide; and only
// the first line starts with a word character: on later lines the peer cuts
// the first letter off a whole-word match of a non-literal pattern (see
// WholeWordKeepsTheFirstLetterOfALine). Anchors are
// left out too: the peer never matches $^ on an empty line.
TEST(VerifyRecords, RandomPatternsEqualToCommandLineSearcher) {
  const std::string text =
      "int main(void) { return foo_bar(42); }\n"
      "  \xC3\x89t\xC3\xA9 caf\xC3\xA9 na\xC3\xAFve STRASSE stra\xC3\x9F" "e\n"
      " ok \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80 foo\n"
      " x = a+b*c; // Kelvin \xE2\x84\xAA k K\n"
      "\n"
      "\t\tfoo  bar\tbaz_qux 123 \xD9\xA3\xD9\xA4\r\n"
      " end";
  TempDir dir;
  fs::path file = dir.path() / "mixed.txt";
  testing::write_file(file, text);

  const std::vector<std::string> word_atoms = {
      "foo", "a", "k", "\xC3\xA9", "\xD0\xBC\xD0\xB8\xD1\x80", "\\w", "\\d", "[a-c]", "\\pL",
      "\\p{Cyrillic}", "(?i:strasse)", "_", "(?:1|2)", "[[:alpha:]]", "[\\w--\\d]", "(?-u:\\w)"};
  const std::vector<std::string> other_atoms = {"\\W", "\\s", "\\S", ".", "[^ ]", " ", "\\+", "x?"};
  const std::vector<std::string> word_ops = {"", "", "+", "{1,2}", "+?"};
  const std::vector<std::string> ops = {"", "", "*", "+", "?", "{1,2}", "*?", "+?"};
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int i = 0; i < 150; ++i) {
    bool wordy = pick(3) == 0;
    std::string pattern;
    std::size_t parts = 1 + pick(3);
    for (std::size_t p = 0; p < parts; ++p) {
      bool use_word = wordy || pick(2) == 0;
      std::string atom = use_word ? word_atoms[pick(word_atoms.size())] : other_atoms[pick(other_atoms.size())];
      std::string op = wordy ? word_ops[pick(word_ops.size())] : ops[pick(ops.size())];
      if (!op.empty() && atom.size() > 1 && atom[0] != '\\' && atom[0] != '[' && atom[0] != '(') {
        atom = "(?:" + atom + ")";
      }
      pattern += atom + op;
    }
    if (pick(5) == 0) {
      pattern = "(?:" + pattern + ")|" + (wordy ? word_atoms[pick(word_atoms.size())] : other_atoms[pick(other_atoms.size())]);
    }
    QueryOptions o;
    o.literal = false;
    o.max_lines = std::nullopt;
    o.case_insensitive = pick(4) == 0;
    o.whole_word = wordy && pick(2) == 0;
    std::vector<Rec> expected = testing::rg_records(pattern, o, {file.string()});
    std::vector<Rec> got = our_records(pattern, o, file.string());
    EXPECT_EQ(got, expected) << "pattern " << pattern << (o.case_insensitive ? " -i" : "") << (o.whole_word ? " -w" : "")
                             << "\n got:\n" << ::testing::PrintToString(got) << "\n expected:\n"
                             << ::testing::PrintToString(expected);
  }
}

TEST(VerifyRecords, WholeWordKeepsTheFirstLetterOfALine) {
  QueryOptions o;
  o.literal = false;
  o.whole_word = true;
  auto matcher = build_search_matcher("\\w+", o);
  ASSERT_TRUE(matcher);
  std::vector<MatchSpan> spans;
  std::string buffer = "x\n\xD0\x9F\xD1\x80\xD0\xB8 foo\n";
  find_matches_in_context(*matcher, buffer, 2, buffer.size(), spans);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].start, 0u);  // the whole word, its first letter included
  EXPECT_EQ(spans[0].end, 6u);
}

}  // namespace
}  // namespace varno
