#include "codebase_snapshot_manager/errors.hpp"

#include <fmt/format.h>

namespace codebase_snapshot_manager {
namespace {

template <typename... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string OperationError::message() const {
  return std::visit(
      Overload{
          [](const SnapshotEngine& e) { return "Snapshot engine error: " + e.error.message(); },
          [](const Io& e) { return "I/O error: " + e.error.message(); },
          [](const InvalidObjectId& e) { return "Invalid object id: " + e.parse_error; },
          [](const ChainWalkDepthExceeded& e) {
            return fmt::format(
                "Chain walk exceeded depth limit: walked {} commits (limit: {}). A protocol ref may be corrupted.",
                e.walked, e.limit);
          },
          [](const CorruptState& e) { return "Corrupt state: " + e.detail; },
          [](const PackBuild& e) { return "Pack build error: " + e.error.message(); },
      },
      value);
}

std::string ManagerError::message() const {
  return std::visit(Overload{
                        [](const CodebaseNotFound& e) { return "Codebase not found: " + e.codebase_uuid; },
                        [](const Operation& e) { return e.error.message(); },
                        [](const Engine& e) { return e.error.message(); },
                        [](const WorkerChannelClosed&) { return std::string("Snapshotter worker channel closed"); },
                        [](const DuplicateCodebase& e) { return "Duplicate codebase UUID: " + e.codebase_uuid; },
                    },
                    value);
}

}  // namespace codebase_snapshot_manager
