#include <gtest/gtest.h>

#include "codebase_snapshot_client/codebase_operations.hpp"

namespace codebase_snapshot_client {
namespace {

using Op = codebase_snapshot_manager::OperationError;

template <typename T>
ManagerError operation(T e) {
  return {ManagerError::Operation{Op{std::move(e)}}};
}

TEST(PackfileFailureStatus, EachFailureHasItsStatus) {
  using enum GeneratePackfileStatus;
  const snapvault::SnapshotError engine{snapvault::IoError::custom(snapvault::IoErrorKind::Other, "x")};
  const struct {
    ManagerError error;
    GeneratePackfileStatus status;
  } cases[] = {
      {operation(Op::ChainWalkDepthExceeded{10001, 10000}), TooManyPending},
      {ManagerError::codebase_not_found("u"), Corrupt},
      {operation(Op::InvalidObjectId{"Invalid character encountered"}), Corrupt},
      {operation(Op::CorruptState{"x"}), Corrupt},
      {operation(Op::SnapshotEngine{engine}), Corrupt},
      {operation(Op::Io{snapvault::IoError::os(5)}), IoError},
      {operation(Op::PackBuild{snapvault::UploadPackError{snapvault::UploadPackError::Kind::Writer, "x"}}), IoError},
      {ManagerError::engine(engine), IoError},
      {ManagerError::worker_channel_closed(), IoError},
      {ManagerError{ManagerError::DuplicateCodebase{"u"}}, IoError},
  };
  for (const auto& c : cases) EXPECT_EQ(packfile_failure_status(c.error), c.status) << c.error.message();
}

}  // namespace
}  // namespace codebase_snapshot_client
