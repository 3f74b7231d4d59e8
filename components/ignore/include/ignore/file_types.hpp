// File types (a name bound to file-name globs), the built-in type table and
// the index file filters through which search index builds choose files.
//
// Thread safety: builders are single-threaded; FileTypes and every
// IndexFileFilter are immutable and may be used from any number of threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ignore/error.hpp"
#include "ignore/gitignore.hpp"

namespace ignore {

struct FileTypeDefinition {
  std::string name;
  std::vector<std::string> globs;
};

struct FileTypeSelection {
  std::string name;
  FileTypeDefinition definition;
};

// The answer of a file-type match: Whitelist carries the deciding definition.
struct FileTypeMatch {
  MatchKind kind = MatchKind::None;
  const FileTypeDefinition* definition = nullptr;
};

// The file-selection mode of an index build; codes are stable.
enum class FileFilter : std::uint8_t { NoFilter = 0, HiddenFileFilter = 1, RipgrepDefaultFilter = 2 };

std::string_view file_filter_name(FileFilter filter);
std::optional<FileFilter> file_filter_from_name(std::string_view name);

// A path predicate held by a search index builder.
class IndexFileFilter {
 public:
  virtual ~IndexFileFilter() = default;
  // True when the index build is to take the file at this path.
  virtual bool accepts(std::string_view path) const = 0;
};

class FileTypes final : public IndexFileFilter {
 public:
  // The empty matcher: no selections; it decides nothing.
  FileTypes();
  static FileTypes empty() { return FileTypes(); }
  bool is_empty() const;
  const std::vector<FileTypeSelection>& selected() const;

  // Directories are never matched; a path without a file name is Ignore.
  FileTypeMatch matched(std::string_view path, bool is_dir) const;
  // No hidden component, and the file name is of some selected type.
  bool accepts(std::string_view path) const override;

 public:
  struct Impl;  // internal

 private:
  std::shared_ptr<const Impl> impl_;
  friend class FileTypesBuilder;
};

class FileTypesBuilder {
 public:
  // Fails with InvalidDefinition for "all" or a name with a character that
  // is not a letter or a digit.
  std::expected<void, IgnoreError> add_glob(std::string_view name, std::string_view glob);
  // "all" selects every type defined so far.
  void select_type(std::string_view name);
  std::expected<FileTypes, IgnoreError> build() const;

  const std::unordered_map<std::string, FileTypeDefinition>& definitions() const { return defined_; }

 private:
  std::unordered_map<std::string, FileTypeDefinition> defined_;
  std::vector<std::string> selected_names_;
};

// Adds the built-in type table.
void default_file_types(FileTypesBuilder& builder);

// Rows of the built-in table: space-separated names and globs.
struct FileTypeRow {
  const char* names;
  const char* globs;
};
const std::vector<FileTypeRow>& default_file_type_rows();

// The file name of a path text: none for "", "." and paths ending in ".".
std::optional<std::string_view> path_file_name(std::string_view path);
bool has_hidden_component(std::string_view path);

std::shared_ptr<const IndexFileFilter> build_file_filter(FileFilter mode);

}  // namespace ignore
