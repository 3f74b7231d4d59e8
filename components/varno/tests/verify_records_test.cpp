#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "rg_peer.hpp"
#include "varno/verify_searcher.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::CollectingTarget;
using testing::Rec;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "varno-verify-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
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
    EXPECT_EQ(got, expected) << "case " << c.name << "\n got:\n"
                             << ::testing::PrintToString(got) << "\n expected:\n"
                             << ::testing::PrintToString(expected);
  }
}

}  // namespace
}  // namespace varno
