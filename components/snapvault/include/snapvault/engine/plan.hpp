// What a snapshot's plan hands to ingest: per repository-relative path, the
// work it needs, decided from stat data alone.
//
// Thread safety: plain values.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "snapvault/io/file_probe.hpp"

namespace snapvault {

struct PlanMode {
  enum class Kind : std::uint8_t { Startup = 0, Full = 1, Incremental = 2 };
  Kind kind = Kind::Full;
  std::span<const std::string> pending;  // Incremental: the paths taken from the change buffer

  static PlanMode startup() { return {Kind::Startup, {}}; }
  static PlanMode full() { return {Kind::Full, {}}; }
  static PlanMode incremental(std::span<const std::string> pending) { return {Kind::Incremental, pending}; }
  std::string_view text() const;
};

// What a probe of a path found: its lstat record (final link not followed)
// and the index stat derived from it.
struct Observation {
  struct stat metadata {};
  IndexStat stat;
};

struct PlanAction {
  struct ReuseOrRead {
    Observation observation;
  };
  struct Read {
    std::uint64_t size_hint = 0;
  };
  struct Remove {};
  std::variant<ReuseOrRead, Read, Remove> value;
};

struct Plan {
  std::unordered_map<std::string, PlanAction> actions;
  std::uint64_t paths_skipped = 0;
};

}  // namespace snapvault
