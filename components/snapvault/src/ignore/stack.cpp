#include "snapvault/ignore/stack.hpp"

#include <cerrno>

#include "base/error.hpp"
#include "base/log.hpp"

namespace snapvault {

namespace {

void join(std::string& out, std::string_view root, std::string_view rel) {
  out.assign(root);
  if (rel.empty()) return;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(rel);
}

// `dir` is `base` or lies below it, component-wise.
bool within(std::string_view dir, std::string_view base) {
  if (!dir.starts_with(base)) return false;
  return dir.size() == base.size() || base.ends_with('/') || dir[base.size()] == '/';
}

}  // namespace

PathProbe PathProbe::from(const FileProbe& probe) {
  PathProbe out;
  switch (probe.kind) {
    case FileProbe::Kind::File:
      out.kind = Kind::File;
      out.metadata = probe.metadata;
      out.stat = probe.stat;
      break;
    case FileProbe::Kind::Directory: out.kind = Kind::Directory; break;
    case FileProbe::Kind::Missing: out.kind = Kind::Missing; break;
    case FileProbe::Kind::Error: out.kind = Kind::Unreadable; break;
    case FileProbe::Kind::Other: out.kind = Kind::Special; break;
  }
  return out;
}

IgnoreStack::IgnoreStack(const IgnoreContext& context) : root_(context.root.native()) {
  while (root_.size() > 1 && root_.ends_with('/')) root_.pop_back();
  frames_.push_back(Frame{root_, context.root_matcher});
  scratch_.reserve(root_.size() + 256);
  target_.reserve(root_.size());
}

IgnoreStack::ParentState IgnoreStack::move_to(const std::string& parent) {
  while (frames_.size() >= 2 && !within(parent, frames_.back().dir)) frames_.pop_back();
  if (frames_.empty()) base::panic("stack is never empty");
  if (parent == frames_.back().dir) return ParentState::Present;
  if (!within(parent, frames_.back().dir)) base::panic("abs_parent must be a descendant of the stack top");
  std::string dir = frames_.back().dir;
  std::string_view rest = std::string_view(parent).substr(dir.size());
  while (!rest.empty()) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const std::size_t end = rest.find('/');
    const std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (component.empty()) continue;
    if (!dir.ends_with('/')) dir += '/';
    dir.append(component);
    if (ignore::walk::is_ignored(frames_.back().matcher, dir, true)) return ParentState::Ignored;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      return errno == ENOENT || errno == ENOTDIR ? ParentState::Missing : ParentState::Unreadable;
    }
    if (!S_ISDIR(st.st_mode)) return ParentState::Missing;
    auto [child, error] = frames_.back().matcher.add_child(dir);
    if (error) {
      LOG_DEBUG("snapvault::ignore::stack",
                "Failed to load ignore files in " + dir + ", ignore rules may be incomplete: " + error->to_string());
    }
    frames_.push_back(Frame{dir, std::move(child)});
  }
  return ParentState::Present;
}

PathProbe IgnoreStack::probe(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  join(scratch_, root_, parent);
  if (!have_last_ || scratch_ != last_parent_) {
    last_state_ = move_to(scratch_);
    last_parent_ = scratch_;
    have_last_ = true;
  }
  PathProbe out;
  switch (last_state_) {
    case ParentState::Present: break;
    case ParentState::Ignored: out.kind = PathProbe::Kind::Ignored; return out;
    case ParentState::Missing: out.kind = PathProbe::Kind::Missing; return out;
    case ParentState::Unreadable: out.kind = PathProbe::Kind::Unreadable; return out;
  }
  join(scratch_, root_, path);
  if (ignore::walk::is_ignored(frames_.back().matcher, scratch_, false)) {
    out.kind = PathProbe::Kind::Ignored;
    return out;
  }
  join(target_, root_, path);
  return PathProbe::from(io::probe_file_type(target_));
}

}  // namespace snapvault
