// The reporting interface of the search side.
//
// Index managers and builders report progress texts, failures, detail texts and
// the outcome of each run of the external index builder through an EventSink;
// the Node-API layer implements it on the host's `Events` callbacks. Nothing
// here depends on Node-API.
//
// Thread safety: implementations must accept calls from any thread; calls
// never block and never fail from the caller's point of view.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Outcome of one run of the external index builder, sent by name.
enum class VarnoctlInvocationOutcome : std::uint8_t {
  Success = 0,
  SpawnFailed = 1,
  Crashed = 2,
  BadOutput = 3,
  BuildError = 4,
};

constexpr std::string_view outcome_name(VarnoctlInvocationOutcome outcome) {
  switch (outcome) {
    case VarnoctlInvocationOutcome::Success: return "success";
    case VarnoctlInvocationOutcome::SpawnFailed: return "spawn_failed";
    case VarnoctlInvocationOutcome::Crashed: return "crashed";
    case VarnoctlInvocationOutcome::BadOutput: return "bad_output";
    case VarnoctlInvocationOutcome::BuildError: return "build_error";
  }
  return "unknown";
}

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void info(std::string message) = 0;
  virtual void error(std::string message) = 0;
  // Dropped when the host gave no trace callback.
  virtual void trace(std::string message) = 0;
  // Nothing happens when the host gave no varnoctlInvocation callback.
  virtual void varnoctl_invocation(VarnoctlInvocationOutcome outcome) = 0;
};

// The names the index side uses for the same things.
using IndexReporter = EventSink;
using VarnoctlOutcome = VarnoctlInvocationOutcome;

}  // namespace base
