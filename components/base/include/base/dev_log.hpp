// The development log file: its name, where it goes and how it is opened.
//
// Name: "dorvil_retrieval." + seconds since the epoch, zero-padded to 16
// digits + "." + process id + ".log", in TMPDIR (taken as is, also when empty)
// or "/tmp". The file is appended to, never truncated. Because the name is
// predictable and usually lands in a shared directory, it is opened without
// following a symbolic link, with mode 0600, and refused unless it is a
// regular file owned by this user.
//
// Thread safety: plain functions without shared state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

namespace base::log {

// Development mode is on exactly when NODE_ENV is "development" (byte for byte).
bool development_mode(const char* node_env);

// `tmpdir` null means unset.
std::string dev_log_path(const char* tmpdir, std::int64_t seconds_since_epoch, pid_t pid);

// Returns an open, close-on-exec, append-mode descriptor, or why not.
std::expected<int, std::string> open_dev_log(const std::string& path);

}  // namespace base::log
