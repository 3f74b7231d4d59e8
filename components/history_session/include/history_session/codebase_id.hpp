// Codebase ids as the host writes them: a UUID in any of its four text forms
// (32 hexadecimal digits; hyphenated 8-4-4-4-12; hyphenated in braces; the
// hyphenated form after "urn:uuid:"). `codebase_snapshot_rpc::format_uuid`
// writes one back.
//
// Thread safety: plain functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace history_session {

using CodebaseId = std::array<std::uint8_t, 16>;

// The error describes the first fault ("invalid length: ...", "invalid
// character: ...", "invalid group count: ...", "invalid group length ...").
std::expected<CodebaseId, std::string> parse_codebase_id(std::string_view text);

}  // namespace history_session
