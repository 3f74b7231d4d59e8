/*
 * Checks how IgnoreError prints itself, which errors count as I/O errors and how ErrorCollector
 * folds several into one. Line, path and depth are wrappers around an inner error, so the expected
 * texts read from the outermost wrapper inwards.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "ignore/error.hpp"

using namespace ignore;

TEST(IgnoreError, Texts) {
  // The system's wording for an errno value differs between platforms, so the expected strings are
  // put together from this error's own text.
  IgnoreError io = IgnoreError::from_errno(ENOENT);
  // The depth does not show in the user text, only in the debug form.
  IgnoreError loop = IgnoreError(IgnoreError::Loop{"/a", "/a/b/link"}).at_depth(3);
  IgnoreError partial(IgnoreError::Partial{{IgnoreError::glob("x[", "e1"), IgnoreError::glob(std::nullopt, "e2")}});
  struct Case { IgnoreError err; std::string text; };
  const Case cases[] = {
      {loop, "File system loop found: /a/b/link points to an ancestor /a"},
      {partial, "error parsing glob 'x[': e1\ne2"},
      {io.at_line("", 4), "line 4: " + io.to_string()},
      {io.at_line("/f", 4), "/f: line 4: " + io.to_string()},
      {IgnoreError(IgnoreError::UnrecognizedFileType{"foo"}), "unrecognized file type: foo"},
      {IgnoreError(IgnoreError::InvalidDefinition{}), "invalid definition (format is type:glob, e.g., html:*.html)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.to_string(), c.text);
}

TEST(IgnoreError, IoClassificationAndCollector) {
  IgnoreError io = IgnoreError::from_errno(EACCES);
  EXPECT_TRUE(io.at_line("/p", 2).is_io_error());
  EXPECT_TRUE(io.at_depth(1).is_io_error());
  EXPECT_TRUE(IgnoreError(IgnoreError::Partial{{io}}).is_io_error());
  // A Partial counts as I/O only through a single inner error; two inner I/O errors already make
  // it false.
  EXPECT_FALSE(IgnoreError(IgnoreError::Partial{{io, io}}).is_io_error());
  EXPECT_FALSE(IgnoreError::glob("a", "b").is_io_error());

  ErrorCollector none;
  // The path wrapper does not hide the I/O error, so the collector drops it and finish() has
  // nothing to return.
  none.add_unless_io(io.with_file_path("/p"));
  EXPECT_FALSE(std::move(none).finish());

  ErrorCollector one;
  one.add(IgnoreError::glob("a", "b"));
  // A lone error comes back unwrapped; from two on they are put into a Partial.
  auto single = std::move(one).finish();
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->get<IgnoreError::Glob>());

  ErrorCollector two;
  two.add(IgnoreError::glob("a", "b"));
  two.add(io);
  auto p = std::move(two).finish();
  ASSERT_TRUE(p && p->get<IgnoreError::Partial>());
  EXPECT_EQ(p->get<IgnoreError::Partial>()->errors.size(), 2u);
}

TEST(IgnoreError, DebugForm) {
  IgnoreError e = IgnoreError::glob("a[", "unclosed").at_line("/f", 3);
  EXPECT_EQ(e.debug_text(),
            "WithPath { path: \"/f\", err: WithLineNumber { line: 3, err: Glob { glob: Some(\"a[\"), err: \"unclosed\" } } }");
  EXPECT_EQ(IgnoreError(IgnoreError::Loop{"/a", "/a/b"}).at_depth(2).debug_text(),
            "WithDepth { depth: 2, err: Loop { ancestor: \"/a\", child: \"/a/b\" } }");
}
