// A throw-away directory laid out like /proc, for scans with a known process
// table.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace proclist::testing {

// A stat line with the given fields and plausible values elsewhere.
inline std::string statLine(std::int32_t pid, std::string_view comm, std::int64_t ppid,
                            std::uint64_t utime = 0, std::uint64_t stime = 0,
                            std::int64_t rss = 0) {
  // The literals keep the columns that parseProcStat counts: nine values after the parent put
  // utime in field 14 and stime in 15, and eight more put rss in 24.
  return std::to_string(pid) + " (" + std::string(comm) + ") S " + std::to_string(ppid) +
         " 7 7 0 -1 4194560 120 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) +
         " 0 0 20 0 1 0 4242 10485760 " + std::to_string(rss) +
         " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

class FakeProc {
 public:
  FakeProc() {
    // The counter separates objects within one test program, and the pid in the name separates
    // programs running at the same time.
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("proclist-fake-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Clears what an earlier run with the same pid may have left behind.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~FakeProc() {
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // A copy would delete the same directory a second time.
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  std::string path() const { return root_.string(); }

  void write(const std::string& relative, std::string_view content) const {
    const auto file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    // Writes by length, so NUL bytes inside command lines and environments are kept.
    std::ofstream(file, std::ios::binary).write(content.data(),
                                                static_cast<std::streamsize>(content.size()));
  }

  void addProcess(std::int32_t pid, std::int64_t ppid, std::string_view comm = "worker") const {
    write(std::to_string(pid) + "/stat", statLine(pid, comm, ppid));
  }

  void remove(std::int32_t pid) const { std::filesystem::remove_all(root_ / std::to_string(pid)); }

 private:
  std::filesystem::path root_;
};

}  // namespace proclist::testing
