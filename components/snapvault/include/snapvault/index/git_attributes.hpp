// Git attribute files, read the way git reads them, for the six attributes
// that decide whether git converts a file on its way between the worktree
// and its index: `text`, `eol`, `crlf`, `filter`, `ident` and
// `working-tree-encoding`.
//
// `parse_attribute_file` takes one file's text: lines "pattern attr..." where
// an attribute is "name" (set), "-name" (unset), "!name" (unspecified again)
// or "name=value"; "[attr]name attr..." defines a macro (only where
// `macros_allowed`: the top-level files); a pattern may be C-quoted. Lines
// git refuses are left out as git leaves them out: 2048 bytes or longer, an
// invalid attribute name, a negated ("!") pattern, a macro where
// none is allowed. A leading UTF-8 byte-order mark is skipped. A pattern
// ending in "/" matches directories only, so it never decides a file.
//
// `AttributeStack` resolves a path against frames given from the highest
// priority down, as git stacks them: "info/attributes", the ".gitattributes"
// of the path's directory, of each parent up to the root, the global file,
// the system file, and the built-in `binary` macro (`-diff -merge -text`).
// The last matching line of the highest frame decides each attribute; a set
// macro fills the attributes it names that nothing decided yet; the
// highest-priority definition of a macro is the one used. Patterns follow
// git's wildmatch: one without "/" matches the file name below the frame's
// directory, one with "/" matches the path from there ("*" and "?" never
// cross "/", "**" between slashes spans directories).
//
// Thread safety: parsed files are plain values; a compiled frame is
// immutable and may be shared; `AttributeStack::resolve` keeps scratch space
// and serves one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ignore/glob.hpp"

namespace snapvault::index::attributes {

enum class Attr : std::uint8_t { Text, Eol, Crlf, Filter, Ident, WorkingTreeEncoding };
inline constexpr std::size_t kAttrCount = 6;
inline constexpr std::array<std::string_view, kAttrCount> kAttrNames = {"text",   "eol",   "crlf",
                                                                        "filter", "ident", "working-tree-encoding"};

// One attribute's state for a path, as `git check-attr` reports it.
struct Value {
  enum class State : std::uint8_t { Unspecified, Set, Unset, String };
  State state = State::Unspecified;
  std::string text;  // String only

  friend bool operator==(const Value&, const Value&) = default;
};
using Values = std::array<Value, kAttrCount>;

struct Assignment {
  std::string name;
  Value value;
};

struct PatternLine {
  std::string pattern;  // quotes undone, a trailing "/" removed
  bool directories_only = false;
  std::vector<Assignment> assignments;
};

struct MacroLine {
  std::string name;
  std::vector<Assignment> assignments;
};

struct ParsedFile {
  std::vector<PatternLine> lines;  // in file order
  std::vector<MacroLine> macros;   // in file order
};

ParsedFile parse_attribute_file(std::string_view text, bool macros_allowed);

// Every macro the top-level files define, resolved by priority.
class MacroTable {
 public:
  // `files` from the highest priority down; the built-in `binary` comes last.
  explicit MacroTable(const std::vector<const ParsedFile*>& files);

  // 0 to 5 for the six attributes (in `Attr` order), a higher number for
  // any other macro, none for a name that is neither (it cannot decide the
  // six).
  std::optional<std::uint16_t> id_of(std::string_view name) const;
  std::size_t size() const { return expansions_.size(); }

  struct Setting {
    std::uint16_t id;
    Value value;
  };
  // What setting `id` expands to: the assignments of its macro definition
  // that matter here; empty for an attribute that is no macro.
  const std::vector<Setting>& expansion(std::uint16_t id) const { return expansions_[id]; }
  // The assignments that matter here, in their order.
  std::vector<Setting> settings_of(const std::vector<Assignment>& assignments) const;

 private:
  std::unordered_map<std::string, std::uint16_t> macro_ids_;  // macros beyond the six
  std::vector<std::vector<Setting>> expansions_;                // by id
};

// One file's pattern lines compiled for matching paths below `base`.
class CompiledFrame {
 public:
  // `base`: "" for the root, else "dir/sub/" (with the trailing "/"). Lines
  // that cannot decide one of the six attributes are dropped; none left
  // gives a frame that matches nothing. A line whose pattern does not compile
  // matches nothing, as in git.
  static std::shared_ptr<const CompiledFrame> compile(const ParsedFile& file, std::string base,
                                                      const MacroTable& macros, bool ignore_case);

  const std::string& base() const { return base_; }
  bool empty() const { return lines_.empty(); }
  // The patterns could not be matched at all (the glob set failed to build):
  // nothing can be said of the paths below `base`.
  bool uncertain() const { return uncertain_; }

 private:
  friend class AttributeStack;
  std::string base_;
  bool uncertain_ = false;
  ::ignore::GlobSet globs_;  // glob i belongs to lines_[i]
  std::vector<std::vector<MacroTable::Setting>> lines_;
};

class AttributeStack {
 public:
  explicit AttributeStack(const MacroTable& macros) : macros_(macros) {}

  // `frames` from the highest priority down (null frames are skipped); each
  // frame's base is a directory prefix of `path`. None when an uncertain
  // frame is met before the six attributes are decided.
  std::optional<Values> resolve(std::string_view path, const std::vector<const CompiledFrame*>& frames);

 private:
  void fill(const std::vector<MacroTable::Setting>& settings);

  const MacroTable& macros_;
  std::vector<bool> filled_;
  Values values_;
  std::size_t remaining_ = 0;
  std::vector<std::size_t> hits_;
};

}  // namespace snapvault::index::attributes
