// Paths as raw bytes, compared component by component.
//
// Paths from the editor and paths made inside a component are byte strings
// (std::string or std::string_view) in the POSIX form. Two paths are equal,
// or one lies under the other, when their components are: "/w//a" equals
// "/w/a", "/w/./a" equals "/w/a" (a "." counts only as the first component of
// a relative path), a trailing "/" is not a component, and "/w/sub" is not
// under "/w/s". Joining follows the usual rule: an absolute right-hand side
// replaces the left, and a separator is put between the two unless the left
// is empty or already ends with one (so joining "" adds a trailing "/").
//
// Thread safety: pure functions; `Components` is a value over borrowed text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::path {

enum class ComponentKind : std::uint8_t { RootDir, CurDir, ParentDir, Normal };

struct Component {
  ComponentKind kind = ComponentKind::Normal;
  std::string_view text;  // "/" for the root, "." and ".." as themselves

  bool is_normal() const { return kind == ComponentKind::Normal; }
  bool operator==(const Component&) const = default;
};

// Forward iteration over the components of a path; the text must outlive it.
class Components {
 public:
  explicit Components(std::string_view path) : path_(path) {}
  std::optional<Component> next();

 private:
  std::string_view path_;
  std::size_t pos_ = 0;
  bool started_ = false;
};

std::vector<Component> components(std::string_view path);

// Rebuilds a path from components, each pushed in turn with `push`.
std::string from_components(const std::vector<Component>& parts, std::size_t first = 0);

// Appends `rel` to `base` by the join rule.
void push(std::string& base, std::string_view rel);
std::string join(std::string_view base, std::string_view rel);

bool equal(std::string_view a, std::string_view b);
bool starts_with(std::string_view path, std::string_view prefix);
// The rest of `path` below `prefix` (its components joined with "/"), or
// nothing when `prefix` is not a component-wise prefix of it.
std::optional<std::string> strip_prefix(std::string_view path, std::string_view prefix);

// Everything but the last component; nothing for "" and "/".
std::optional<std::string> parent(std::string_view path);
// The same as a view into `path`, where its text spells the parent out (no
// empty or "." component is dropped on the way); nothing otherwise, and then
// `parent` answers.
std::optional<std::string_view> parent_in_text(std::string_view path);
// The last component, or nothing when the path has none.
std::optional<Component> last_component(std::string_view path);

// A path as text for messages: invalid UTF-8 becomes U+FFFD.
std::string display(std::string_view path);

}  // namespace base::path
