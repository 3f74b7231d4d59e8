#include "base/path.hpp"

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
  std::string out(base);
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
  Components it(path);
  if (!skip_prefix(it, prefix)) return std::nullopt;
  std::string out;
  while (auto c = it.next()) push(out, c->text);
  return out;
}

std::optional<std::string> parent(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || (parts.size() == 1 && parts[0].kind == ComponentKind::RootDir)) return std::nullopt;
  parts.pop_back();
  return from_components(parts);
}

std::optional<Component> last_component(std::string_view path) {
  std::optional<Component> last;
  Components it(path);
  while (auto c = it.next()) last = c;
  return last;
}

std::string display(std::string_view path) { return is_valid_utf8(path) ? std::string(path) : decode_lossy(path); }

}  // namespace base::path
