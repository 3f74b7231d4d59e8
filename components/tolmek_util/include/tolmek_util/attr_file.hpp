// The generated-file mark: git's `linguist-generated` attribute of a path.
//
// One `AttrReader` serves one listing of changed paths through one
// long-lived `git check-attr --stdin linguist-generated` child (with
// `--source <revision>` when the listing has a head revision): one request
// line and one answer line per path. A path is generated when git answers
// "<path>: linguist-generated: true" (git's C-style quoting of the path is
// undone first). Every problem gives false: a child that cannot start, a
// failed write or read (the child is then replaced for the next path), end
// of output, a path holding a line feed (never written).
//
// Thread safety: one task at a time. `shutdown` kills and reaps the child;
// dropping the reader kills it without waiting.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"

namespace tolmek_util::attr_file {

inline constexpr std::string_view kGeneratedAttribute = "linguist-generated";
inline constexpr std::string_view kGeneratedValue = "true";

// Undoes git's C-style quoting of a path ("\"caf\\303\\251\"" to "café"):
// the unquoted text and what followed the closing quote; absent when `text`
// does not start with a well-formed quoted string.
std::optional<std::pair<std::string, std::string_view>> unquote_c_style(std::string_view text);

class AttrReader {
 public:
  AttrReader(std::filesystem::path repository_dir, std::optional<std::string> source);
  ~AttrReader();
  AttrReader(const AttrReader&) = delete;
  AttrReader& operator=(const AttrReader&) = delete;

  base::rt::Task<bool> has_value(std::string path);
  base::rt::Task<void> shutdown();

 private:
  struct CheckAttrProcess;
  static base::rt::Task<void> stop(std::unique_ptr<CheckAttrProcess> process);

  std::filesystem::path repository_dir_;
  std::optional<std::string> source_;
  std::unique_ptr<CheckAttrProcess> process_;
  std::string line_;
};

}  // namespace tolmek_util::attr_file
