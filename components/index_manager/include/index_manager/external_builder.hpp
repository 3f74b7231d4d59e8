// Building an index by running the index build tool (`varnoctl build`) in a
// child process: the command line and environment it is given, the capture
// of its two output streams, its one JSON reply, and the outcome reported
// for each run.
//
// The child gets VARNOCTL_PARENT_PID = this process's id; it arms its
// parent-death signal itself, so it dies with the host. That signal follows
// the thread that started the child, which is why the starting thread waits
// for the child's end instead of handing the wait to another thread. The wait is on the
// child's own pid only (the host may have children of its own) and has no
// time limit: the calling thread is blocked for the whole build.
//
// Thread safety: immutable; several runs may go at once from different
// threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.hpp"
#include "base/child_scope.hpp"
#include "base/event_sink.hpp"
#include "ignore/file_types.hpp"
#include "git_access/git_oid.hpp"
#include "ngram_index/index_dir.hpp"
#include "ngram_index/index_error.hpp"

namespace varno {

struct ChildOutput {
  base::ExitStatus termination;
  std::string out;
  std::string err;
};

// Starts `program` with `args`, the host's environment plus `extra_env`
// ("NAME=value" entries, overriding), standard input on /dev/null, and reads
// both output streams together until the child has exited, keeping the
// first MiB of each. The error is the start failure's system error.
std::expected<ChildOutput, std::error_code> run_child(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::string>& extra_env);

// The standard-error lines forwarded to the host log: decoded as UTF-8 with
// invalid sequences replaced, split at "\n", trailing white space removed,
// blank lines dropped, at most 32.
// How the tool's end is worded in its outcome texts: "3" for an exit
// status, "signal 9 (SIGKILL)" for a signal.
std::string varnoctl_exit_text(const base::ExitStatus& status);

std::vector<std::string> varnoctl_log_lines(std::string_view err);

struct ExternalBuild {
  std::uint64_t indexed = 0;
  DiskIndexPath index;
};

class ExternalIndexBuilder {
 public:
  // With `children`, each run's child is recorded in that scope, so that
  // closing it kills a build still running.
  ExternalIndexBuilder(std::string program, ignore::FileFilter filter_mode, std::shared_ptr<base::EventSink> events,
                       std::shared_ptr<base::ChildScope> children = nullptr);

  bool accepts_path(std::string_view path) const;
  // Runs `program build --worktree <root> --commit <hex> --cache-path
  // <cache> --filter <mode>` and returns the index its reply names.
  std::expected<ExternalBuild, IndexError> run(const std::filesystem::path& cache_dir,
                                               const std::filesystem::path& root, const git::Oid& commit) const;

  const std::string& program() const { return program_; }
  ignore::FileFilter filter_mode() const { return filter_mode_; }

 private:
  std::string program_;
  ignore::FileFilter filter_mode_;
  std::shared_ptr<const ignore::IndexFileFilter> filter_;
  std::shared_ptr<base::EventSink> events_;
  std::shared_ptr<base::ChildScope> children_;
};

}  // namespace varno

// Behind the index manager's builder interface: bare mode makes no
// difference to the tool.
#include "index_manager/manager_builder.hpp"

namespace varno {

class ExternalIndexBuilderBackend final : public IndexBuildBackend {
 public:
  explicit ExternalIndexBuilderBackend(ExternalIndexBuilder builder) : builder_(std::move(builder)) {}

  bool accepts_path(std::string_view path) const override { return builder_.accepts_path(path); }
  std::expected<BuiltIndex, IndexError> build_index(const std::filesystem::path& cache_dir,
                                                    const std::filesystem::path& root,
                                                    const git::Oid& commit) const override {
    auto built = builder_.run(cache_dir, root, commit);
    if (!built) return std::unexpected(std::move(built.error()));
    return BuiltIndex{built->indexed, std::move(built->index)};
  }
  std::expected<BuiltIndex, IndexError> build_bare_index(const std::filesystem::path& cache_dir,
                                                         const std::filesystem::path& root,
                                                         const git::Oid& commit) const override {
    return build_index(cache_dir, root, commit);
  }

 private:
  ExternalIndexBuilder builder_;
};

}  // namespace varno
