// Helpers of the state-store tests: the sqlite3 program as a peer, a log
// capture installed for a scope, and ids.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/log_dispatch.hpp"
#include "test_support/capture.hpp"
#include "codebase_snapshot_state/history_tables.hpp"
#include "test_support/scratch.hpp"

namespace state_test {

namespace fs = std::filesystem;

using test_support::ScratchDir;

// Runs SQL in the sqlite3 program on `db`; its output with the last line
// break removed.
inline std::string sqlite(const fs::path& db, const std::string& sql) {
  fs::path script = db.parent_path() / "peer.sql";
  std::ofstream(script) << sql << "\n";
  std::string out = test_support::sh(test_support::sqlite_peer_command(db.string()) + " < " +
                                         test_support::shell_quote(script.string()) + " 2>&1",
                                     /*allow_failure=*/true);
  fs::remove(script);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

using CapturedLog = test_support::ScopedLogCapture;

inline codebase_snapshot_state::CodebaseUuid uuid(std::uint8_t fill) {
  codebase_snapshot_state::CodebaseUuid out;
  out.fill(fill);
  return out;
}

inline codebase_snapshot_state::Oid oid(std::uint8_t fill) {
  codebase_snapshot_state::Oid out;
  out.bytes.fill(fill);
  return out;
}

// A blob literal for the sqlite3 program: X'0101...'.
inline std::string blob(std::uint8_t fill, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out = "X'";
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[fill >> 4];
    out += digits[fill & 15];
  }
  return out + "'";
}

}  // namespace state_test
