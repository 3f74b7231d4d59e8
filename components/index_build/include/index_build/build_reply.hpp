// The JSON reply of an out-of-process index build: either the count the
// build reports with the new index directory, or the error text.
//
//   {"success":[COUNT,"PATH"],"error":null}   or   {"success":null,"error":"TEXT"}
//
// Thread safety: a value type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ngram_index/index_error.hpp"

namespace varno {

struct BuildReply {
  std::optional<std::pair<std::uint64_t, std::string>> success;
  std::optional<std::string> error;

  // Compact JSON, keys "success" then "error", both always present.
  std::string to_json() const;
  // Accepts one JSON object; unknown keys are skipped, absent keys read as
  // null. A malformed member fails the parse (Format error).
  static std::expected<BuildReply, IndexError> parse(std::string_view text);
};

}  // namespace varno
