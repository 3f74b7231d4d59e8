// An ordered HTTP header map: lowercase names, each with one or more values,
// names kept in first-insertion order and values in arrival order.
//
// Thread safety: a plain value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace codebase_snapshot_rpc {

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Adds a value after those the name already has.
  void append(std::string name, std::string value);
  // Replaces every value of `name` with `value`, keeping the name's place;
  // appends when the name is new.
  void insert(std::string name, std::string value);
  // Removes every value of `name`; returns the first one.
  std::optional<std::string> remove(std::string_view name);

  std::optional<std::string_view> first(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name).has_value(); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // Entries grouped by name in the names' order.
  const std::vector<Entry>& entries() const { return entries_; }
  // Distinct names in order.
  std::vector<std::string_view> names() const;

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  std::vector<Entry> entries_;
};

// Whether `name` is a valid HTTP header name (RFC 9110 token, lowercase not required).
bool is_valid_header_name(std::string_view name);

// Whether a header field may carry `value`: no control byte other than tab
// (bytes above 0x7F are allowed).
bool is_valid_header_value(std::string_view value);

// Whether every byte is tab or 0x20-0x7E (the "visible ASCII" test of header values).
bool is_visible_ascii(std::string_view value);

}  // namespace codebase_snapshot_rpc
