#include "codebase_snapshot_rpc/header_map.hpp"

#include <algorithm>

namespace codebase_snapshot_rpc {

void HeaderMap::append(std::string name, std::string value) {
  // Keep a name's values together: insert after its last value.
  auto last = std::find_if(entries_.rbegin(), entries_.rend(), [&](const Entry& e) { return e.first == name; });
  if (last == entries_.rend()) entries_.emplace_back(std::move(name), std::move(value));
  else entries_.emplace(last.base(), std::move(name), std::move(value));
}

void HeaderMap::insert(std::string name, std::string value) {
  auto first_it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
  if (first_it == entries_.end()) {
    entries_.emplace_back(std::move(name), std::move(value));
    return;
  }
  first_it->second = std::move(value);
  auto keep = first_it - entries_.begin();
  entries_.erase(std::remove_if(entries_.begin() + keep + 1, entries_.end(),
                                [&](const Entry& e) { return e.first == first_it->first; }),
                 entries_.end());
}

std::optional<std::string> HeaderMap::remove(std::string_view name) {
  std::optional<std::string> out;
  std::erase_if(entries_, [&](Entry& e) {
    if (e.first != name) return false;
    if (!out) out = std::move(e.second);
    return true;
  });
  return out;
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.first == name) return std::string_view(e.second);
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::names() const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_)
    if (out.empty() || out.back() != e.first) out.push_back(e.first);
  return out;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

}  // namespace codebase_snapshot_rpc
