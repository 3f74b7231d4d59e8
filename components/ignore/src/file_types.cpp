/*
 * Decides from a path's text whether a file is accepted, by named groups of globs or by hidden
 * components. FileTypesBuilder gathers definitions and selected names; its build compiles the
 * globs of the selected types into one set and remembers which type each came from. The resulting
 * FileTypes shares a constant Impl, where only the pool of scratch lists changes while matching.
 * build_file_filter ties this together, going through the builder and the built-in table just for
 * the ripgrep mode.
 */
#include "ignore/file_types.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/utf8.hpp"

namespace ignore {

struct FileTypes::Impl {
  std::vector<FileTypeSelection> selected;
  // Runs parallel to the globs in set: entry i is the index in selected of the type that glob i
  // came from. Two types with two globs and one glob give 0, 0, 1.
  std::vector<std::size_t> glob_owner;
  GlobSet set;
  // Mutable because matched is const yet borrows a scratch hit list from here.
  mutable MatchPool pool;
};

namespace {

const std::shared_ptr<const FileTypes::Impl>& empty_types() {
  // Never destroyed: walks may still match file types while the process exits.
  static const auto& impl = *new std::shared_ptr<const FileTypes::Impl>(std::make_shared<FileTypes::Impl>());
  return impl;
}

// Letters and digits in the Unicode sense, approximated for non-ASCII code
// points by excluding the punctuation, symbol and space blocks.
bool is_alphanumeric(std::uint32_t cp) {
  // Setting bit 32 folds ASCII capitals onto small letters: 0x41 becomes 0x61. The neighbours stay
  // out, as 0x40 becomes 0x60 and 0x5B becomes 0x7B, just outside a to z.
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 32) >= 'a' && (cp | 32) <= 'z');
  if (cp < 0xC0) return cp == 0xAA || cp == 0xB2 || cp == 0xB3 || cp == 0xB5 || cp == 0xB9 ||
                        cp == 0xBA || (cp >= 0xBC && cp <= 0xBE);
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;  // punctuation, symbols, arrows
  if (cp >= 0x3000 && cp <= 0x303F) return false;  // CJK punctuation
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xFE00 && cp <= 0xFE6F) return false;  // variation selectors, forms
  if (cp >= 0xFF00 && cp <= 0xFF0F) return false;
  return true;
}

// The name "all" is refused because select_type reads it as every defined type.
bool valid_type_name(std::string_view name) {
  if (name == "all") return false;
  // This must come before the loop, which reads continuation bytes without a bounds check and
  // trusts the lead byte for the length.
  if (!base::is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    auto lead = static_cast<unsigned char>(name[i]);
    std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
    // Each continuation byte adds six bits. For C3 A9, n is 2 and cp starts as 3; then (3 << 6) |
    // 0x29 gives 0xE9.
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    if (!is_alphanumeric(cp)) return false;
    i += n;
  }
  return true;
}

// The pieces are views into s, so its text must outlive them. Two spaces in a row give an empty
// piece, while a single trailing space adds none.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto sp = s.find(' ');
    out.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
  }
  return out;
}

class NoFilter final : public IndexFileFilter {
 public:
  bool accepts(std::string_view) const override { return true; }
};

class HiddenFileFilter final : public IndexFileFilter {
 public:
  bool accepts(std::string_view path) const override { return !has_hidden_component(path); }
};

}  // namespace

std::string_view file_filter_name(FileFilter filter) {
  switch (filter) {
    case FileFilter::NoFilter: return "no-filter";
    case FileFilter::HiddenFileFilter: return "hidden-file-filter";
    case FileFilter::RipgrepDefaultFilter: return "ripgrep-default-filter";
  }
  return "no-filter";
}

// Compares with the output of file_filter_name, so the spellings live in one place. A new mode
// must also be added to this list to be found.
std::optional<FileFilter> file_filter_from_name(std::string_view name) {
  for (auto f : {FileFilter::NoFilter, FileFilter::HiddenFileFilter, FileFilter::RipgrepDefaultFilter})
    if (file_filter_name(f) == name) return f;
  return std::nullopt;
}

FileTypes::FileTypes() : impl_(empty_types()) {}

bool FileTypes::is_empty() const { return impl_->selected.empty(); }
const std::vector<FileTypeSelection>& FileTypes::selected() const { return impl_->selected; }

FileTypeMatch FileTypes::matched(std::string_view path, bool is_dir) const {
  // Directories get the default match instead of Ignore, since file types say nothing about them.
  if (is_dir || impl_->set.empty()) return {};
  auto name = path_file_name(path);
  if (!name) return {MatchKind::Ignore, nullptr};
  auto lease = impl_->pool.take();
  auto& hits = lease.get();
  impl_->set.matches_into(*name, hits);
  if (hits.empty()) return {MatchKind::Ignore, nullptr};
  // The last hit decides when several globs match. The definition returned points into the shared
  // Impl, so it is valid only while some FileTypes still holds that Impl.
  const auto owner = impl_->glob_owner[hits.back()];
  return {MatchKind::Whitelist, &impl_->selected[owner].definition};
}

// The hidden check covers the whole path, so src/.cache/a.rs is refused even if *.rs is a selected
// glob.
bool FileTypes::accepts(std::string_view path) const {
  if (has_hidden_component(path)) return false;
  return matched(path, false).kind == MatchKind::Whitelist;
}

// Checks the name but not the glob: a malformed glob is reported by build, and only if its type is
// selected. Repeated calls for one name append to its globs.
std::expected<void, IgnoreError> FileTypesBuilder::add_glob(std::string_view name, std::string_view glob) {
  if (!valid_type_name(name)) return std::unexpected(IgnoreError(IgnoreError::InvalidDefinition{}));
  auto [it, inserted] = defined_.try_emplace(std::string(name));
  if (inserted) it->second.name = std::string(name);
  it->second.globs.emplace_back(glob);
  return {};
}

void FileTypesBuilder::select_type(std::string_view name) {
  if (name == "all") {
    // Expands to the types defined so far; a type added after this call is not selected by it.
    for (const auto& [n, def] : defined_) selected_names_.push_back(n);
    return;
  }
  selected_names_.emplace_back(name);
}

std::expected<FileTypes, IgnoreError> FileTypesBuilder::build() const {
  auto impl = std::make_shared<FileTypes::Impl>();
  GlobSetBuilder set;
  for (std::size_t s = 0; s < selected_names_.size(); ++s) {
    auto it = defined_.find(selected_names_[s]);
    if (it == defined_.end())
      return std::unexpected(IgnoreError(IgnoreError::UnrecognizedFileType{selected_names_[s]}));
    for (const auto& glob : it->second.globs) {
      auto compiled = compile_glob(glob);
      if (!compiled) return std::unexpected(IgnoreError::glob(glob, compiled.error().to_string()));
      // Pushed only once the glob has compiled, and together with set.add, so that the indices of
      // the two stay aligned.
      impl->glob_owner.push_back(s);
      set.add(std::move(*compiled));
    }
    impl->selected.push_back(FileTypeSelection{selected_names_[s], it->second});
  }
  auto built = set.build();
  if (!built) return std::unexpected(IgnoreError::glob(std::nullopt, built.error()));
  impl->set = std::move(*built);
  FileTypes types;
  types.impl_ = std::move(impl);
  return types;
}

void default_file_types(FileTypesBuilder& builder) {
  for (const auto& row : default_file_type_rows()) {
    for (auto name : split_spaces(row.names)) {
      for (auto glob : split_spaces(row.globs)) {
        // Every name of a row gets every glob of that row: two names and three globs make six
        // calls. A failure can only come from a name in the built-in table, so it ends the program
        // instead of being returned.
        if (!builder.add_glob(name, glob)) {
          std::fputs("adding a default type should never fail\n", stderr);
          std::abort();
        }
      }
    }
  }
}

// Returns a view into path: "a/b.rs" gives "b.rs", and "b.rs" is its own name.
std::optional<std::string_view> path_file_name(std::string_view path) {
  if (path.empty() || path == "." || path.back() == '.') return std::nullopt;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The components "." and ".." do not count as hidden, and empty ones from doubled slashes are
// passed over. A component that starts with a dot but is not valid UTF-8 does not count either.
bool has_hidden_component(std::string_view path) {
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view comp = path.substr(0, slash);
    if (!comp.empty() && comp != "." && comp != ".." && comp[0] == '.' && base::is_valid_utf8(comp))
      return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

std::shared_ptr<const IndexFileFilter> build_file_filter(FileFilter mode) {
  switch (mode) {
    case FileFilter::NoFilter: return std::make_shared<NoFilter>();
    case FileFilter::HiddenFileFilter: return std::make_shared<HiddenFileFilter>();
    case FileFilter::RipgrepDefaultFilter: break;
  }
  FileTypesBuilder builder;
  default_file_types(builder);
  // Must follow default_file_types, because "all" is expanded at once from the types already
  // defined.
  builder.select_type("all");
  auto types = builder.build();
  if (!types) {
    std::fputs("the built-in file types must build\n", stderr);
    std::abort();
  }
  return std::make_shared<FileTypes>(std::move(*types));
}

}  // namespace ignore
