#include "base/path.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

namespace base::path {

std::optional<Component> Components::next() {
  const bool first = !started_;
  started_ = true;
  if (first && !path_.empty() && path_[0] == '/') {
    pos_ = 1;
    return Component{ComponentKind::RootDir, path_.substr(0, 1)};
  }
  while (pos_ < path_.size()) {
    std::size_t end = path_.find('/', pos_);
    if (end == std::string_view::npos) end = path_.size();
    const std::string_view part = path_.substr(pos_, end - pos_);
    const bool at_start = pos_ == 0;
    pos_ = end < path_.size() ? end + 1 : end;
    if (part.empty()) continue;
    if (part == ".") {
      if (at_start) return Component{ComponentKind::CurDir, part};
      continue;
    }
    if (part == "..") return Component{ComponentKind::ParentDir, part};
    return Component{ComponentKind::Normal, part};
  }
  return std::nullopt;
}

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  Components it(path);
  while (auto c = it.next()) out.push_back(*c);
  return out;
}

void push(std::string& base, std::string_view rel) {
  if (!rel.empty() && rel[0] == '/') {
    base.assign(rel);
    return;
  }
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(rel);
}

std::string join(std::string_view base, std::string_view rel) {
  // Sized once: a copy of exactly `base` would grow, copied again at twice
  // its length, for the separator; down a deep tree `base` is thousands of bytes.
  std::string out;
  out.reserve(base.size() + 1 + rel.size());
  out.append(base);
  push(out, rel);
  return out;
}

std::string from_components(const std::vector<Component>& parts, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < parts.size(); ++i) push(out, parts[i].text);
  return out;
}

bool equal(std::string_view a, std::string_view b) {
  Components x(a), y(b);
  for (;;) {
    auto p = x.next();
    auto q = y.next();
    if (!p || !q) return !p && !q;
    if (!(*p == *q)) return false;
  }
}

namespace {

// The high bit of each byte of `w` that equals `c`, no other bit.
std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  const std::uint64_t x = w ^ (0x0101010101010101ULL * c);
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Whether `text` holds "//" or "/./". Eight bytes at a time: a search per
// separator would cost a call per component.
bool has_empty_or_dot_component(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Each window tests the pairs and triples starting in its first six
    // bytes; the next window starts after them.
    for (; i + 8 <= n; i += 6) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      const std::uint64_t slash = bytes_equal(w, '/');
      const std::uint64_t dot = bytes_equal(w, '.');
      if ((slash & (slash >> 8)) | (slash & (dot >> 8) & (slash >> 16))) return true;
    }
  }
  for (; i + 1 < n; ++i) {
    if (p[i] != '/') continue;
    if (p[i + 1] == '/' || (p[i + 1] == '.' && i + 2 < n && p[i + 2] == '/')) return true;
  }
  return false;
}

// Whether the components of `text` pushed in turn give `text` back, so that
// the text itself can stand for them: no empty component (no "//", no
// trailing "/" but in "/" itself, no leading "/" inside a path) and no "."
// that the components drop (one counts only at the start of a whole path).
// A walk of a deep directory chain splits paths thousands of components
// long at every level; this look costs a scan of the bytes instead.
bool is_plain(std::string_view text, bool at_start) {
  if (text.empty()) return true;
  if (text.front() == '/') {
    if (!at_start) return false;
    if (text.size() == 1) return true;
  }
  if (text.back() == '/' || text.ends_with("/.")) return false;
  if (!at_start && (text == "." || text.starts_with("./"))) return false;
  return !has_empty_or_dot_component(text);
}

// The text after the last separator, when it is the last component.
std::optional<std::string_view> plain_tail(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view tail = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (tail.empty() || tail == ".") return std::nullopt;
  return tail;
}

// Advances `it` past `prefix`; false when `prefix` is not a prefix.
bool skip_prefix(Components& it, std::string_view prefix) {
  Components pre(prefix);
  while (auto p = pre.next()) {
    auto c = it.next();
    if (!c || !(*c == *p)) return false;
  }
  return true;
}

}  // namespace

bool starts_with(std::string_view path, std::string_view prefix) {
  Components it(path);
  return skip_prefix(it, prefix);
}

std::optional<std::string> strip_prefix(std::string_view path, std::string_view prefix) {
  // The usual case: the text starts with the prefix, up to a separator.
  if (!prefix.empty() && path.starts_with(prefix)) {
    std::string_view rest = path.substr(prefix.size());
    if (prefix.back() == '/' || rest.empty() || rest.front() == '/') {
      if (prefix.back() != '/' && !rest.empty()) rest.remove_prefix(1);
      if (is_plain(rest, /*at_start=*/false)) return std::string(rest);
    }
  }
  Components it(path);
  if (!skip_prefix(it, prefix)) return std::nullopt;
  std::string out;
  while (auto c = it.next()) push(out, c->text);
  return out;
}

std::optional<std::string_view> parent_in_text(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || !plain_tail(path)) return std::nullopt;
  const std::string_view head = path.substr(0, slash);
  if (!is_plain(head, /*at_start=*/true)) return std::nullopt;
  return head;
}

std::optional<std::string> parent(std::string_view path) {
  if (const auto head = parent_in_text(path)) return std::string(*head);
  auto parts = components(path);
  if (parts.empty() || (parts.size() == 1 && parts[0].kind == ComponentKind::RootDir)) return std::nullopt;
  parts.pop_back();
  return from_components(parts);
}

std::optional<Component> last_component(std::string_view path) {
  if (const auto tail = plain_tail(path)) return Component{*tail == ".." ? ComponentKind::ParentDir : ComponentKind::Normal, *tail};
  std::optional<Component> last;
  Components it(path);
  while (auto c = it.next()) last = c;
  return last;
}

std::string display(std::string_view path) { return is_valid_utf8(path) ? std::string(path) : decode_lossy(path); }

}  // namespace base::path
