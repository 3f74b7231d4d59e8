#include "tolmek_util/markdown.hpp"

#include <cmark.h>
#include <re2/re2.h>

#include "base/utf8.hpp"
#include "base/white_space.hpp"

namespace tolmek_util::markdown {

namespace {

const re2::RE2& front_matter_re() {
  static const auto* re = new re2::RE2(R"(^[[:space:]]*\-\-\-\r?\n((?s).*?(?-s))\-\-\-\r?\n((?s).*(?-s))$)");
  return *re;
}

// The last component of a path when it is a normal name ("", "." and ".."
// are not).
std::optional<std::string_view> file_name(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  while (path.ends_with("/.")) {
    path.remove_suffix(2);
    while (path.ends_with('/')) path.remove_suffix(1);
  }
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// The text after the last "." of the name, unless that dot opens the name.
std::optional<std::string_view> extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

// A scheme (a letter, then letters, digits, "+", "-" or ".") and a colon.
bool is_absolute_url(std::string_view text) {
  const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::string_view parent_dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  path = path.substr(0, slash);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// Reads one rules file; the relative rules links it holds, or nothing when
// it added no text.
base::rt::Task<std::optional<std::vector<std::string>>> take_up(std::string path, RulesContext& context) {
  if (context.visited.contains(path) || !base::is_valid_utf8(path)) co_return std::nullopt;
  context.visited.insert(path);
  auto load = context.loader.load_text(path, context.revision);
  auto loaded = co_await std::move(load);
  if (!loaded || !*loaded) co_return std::nullopt;
  std::string text = std::move(**loaded);
  if (extension(path) == "mdc") {
    if (auto split = split_front_matter(text)) text = std::move(split->second);
  }
  const std::string_view base_dir = parent_dir(path);
  std::vector<std::string> links;
  for (const auto& destination : link_destinations(text)) {
    if (auto target = resolve_rule_link(base_dir, destination)) links.push_back(std::move(*target));
  }
  context.rules.push_back(std::move(text));
  co_return links;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_front_matter(std::string_view text) {
  re2::StringPiece front, body;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), front_matter_re(), &front, &body))
    return std::nullopt;
  return std::pair{std::string(base::trim_white_space(std::string_view(front.data(), front.size()))),
                   std::string(base::trim_white_space(std::string_view(body.data(), body.size())))};
}

std::optional<std::string> resolve_rule_link(std::string_view base_dir, std::string_view destination) {
  if (is_absolute_url(destination) || destination.starts_with('/')) return std::nullopt;
  const auto ext = extension(destination);
  if (ext != "md" && ext != "mdc") return std::nullopt;

  std::vector<std::string_view> parts;
  const auto add = [&](std::string_view path) {
    while (!path.empty()) {
      const std::size_t slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == ".." && !parts.empty() && parts.back() != "..") parts.pop_back();
      else parts.push_back(part);
    }
  };
  add(base_dir);
  add(destination);
  if (parts.empty() || parts.front() == "..") return std::nullopt;
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

std::vector<std::string> link_destinations(std::string_view text) {
  std::vector<std::string> out;
  cmark_node* document = cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT);
  if (document == nullptr) return out;
  cmark_iter* iter = cmark_iter_new(document);
  for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_LINK) {
      const char* url = cmark_node_get_url(node);
      out.emplace_back(url != nullptr ? url : "");
    }
  }
  cmark_iter_free(iter);
  cmark_node_free(document);
  return out;
}

base::rt::Task<void> parse_rules_file(std::string path, RulesContext& context) {
  // Depth-first without recursion: each level's pending links live on the heap.
  struct Level {
    std::vector<std::string> links;
    std::size_t next = 0;
  };
  std::vector<Level> pending;
  auto first = take_up(std::move(path), context);
  auto links = co_await std::move(first);
  if (!links) co_return;
  pending.push_back(Level{std::move(*links)});
  while (!pending.empty()) {
    Level& top = pending.back();
    if (top.next == top.links.size()) {
      pending.pop_back();
      continue;
    }
    std::string target = top.links[top.next++];
    auto op = take_up(std::move(target), context);
    auto more = co_await std::move(op);
    if (more && !more->empty()) pending.push_back(Level{std::move(*more)});
  }
}

}  // namespace tolmek_util::markdown
