// Linux /proc scan behind proclist_native: finds the descendants of given
// root processes and reads, for each one, its parent, name, command line,
// CPU time, resident memory and the three identifiers that the editor places
// in the environment of the processes it spawns.
//
// Thread safety: a LinuxProcScanner holds only its /proc path and may be used
// from any number of threads at once. The clock-tick and page-size values are
// read from the system once per process and shared (initialised thread-safely).
//
// Processes come and go while a scan runs; every read tolerates that: a
// process whose stat cannot be read is left out, a missing command line or
// environment leaves those fields empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace proclist {

// One reported process.
struct ProcessInfo {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;  // 0 when unknown or negative
  std::string name;
  std::vector<std::string> args;  // the program itself first
  std::uint64_t cpuTimeMs = 0;    // user + system
  std::uint64_t rssMB = 0;        // whole mebibytes
  std::string extensionId;        // empty when absent
  std::string conversationId;
  std::string requestId;
};

struct SystemMemoryInfo {
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
  std::int32_t pressureLevel = 0;
  bool hasPressureLevel = false;
};

// The fields of one /proc/<pid>/stat line that the scan uses.
struct LinuxProcSnapshot {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;        // field 4, negative stored as 0
  std::uint64_t utime = 0;      // field 14, clock ticks
  std::uint64_t stime = 0;      // field 15, clock ticks
  std::int64_t rss = 0;         // field 24, pages
  std::string comm;             // field 2, between the parentheses
};

// The parent-to-children relation of one scan.
struct LinuxProcessTreeSnapshot {
  std::unordered_map<std::int32_t, LinuxProcSnapshot> entries;  // first record of a pid
  std::unordered_map<std::int32_t, std::vector<std::int32_t>> children;  // in listing order
};

// Limits of the scan.
inline constexpr std::size_t kMaxRoots = 64;
inline constexpr std::size_t kMaxRootElements = 1024;
inline constexpr std::size_t kMaxPidsPerRoot = 4096;
inline constexpr std::size_t kStatBufferSize = 4096;
inline constexpr std::size_t kCmdlineBufferSize = 4096;
inline constexpr std::size_t kEnvironBufferSize = 262144;

inline constexpr std::string_view kExtensionIdVariable = "DORVIL_SPAWNED_BY_EXTENSION_ID";
inline constexpr std::string_view kConversationIdVariable = "DORVIL_CONVERSATION_ID";
inline constexpr std::string_view kRequestIdVariable = "DORVIL_REQUEST_ID";

// Skips white space at `pos`, then parses a signed decimal integer, saturating
// to the 64-bit limits on overflow. On success advances `pos` past the digits.
// Returns false when the text ends before a number or no digits follow.
bool parseSignedLongLong(const char*& pos, const char* end, long long& value);

// Parses the content of a stat file. Returns false when it is malformed.
bool parseProcStat(std::string_view data, std::int32_t pid, LinuxProcSnapshot& snapshot);

// Fills `name` and `args` from the content of a cmdline file; `comm` is the
// fallback name of a process without a command line (a kernel thread).
void parseCmdline(std::string_view data, std::string_view comm, ProcessInfo& info);

// Fills the three identifiers from the content of an environ file.
void parseEnviron(std::string_view data, ProcessInfo& info);

// user + system ticks as milliseconds; saturates instead of overflowing.
std::uint64_t cpuTimeMillis(std::uint64_t utime, std::uint64_t stime, std::uint64_t ticksPerSecond);

// Resident pages as whole mebibytes (negative counts as 0).
std::uint64_t residentMebibytes(std::int64_t rssPages, std::uint64_t pageSize);

// Clock ticks per second and page size of this system, read once.
std::uint64_t ticksPerSecond();
std::uint64_t pageSize();

// The buffers a process's command line and environment are read into; one
// set serves a whole scan. Not zero-filled: only the bytes read are looked at.
struct ProcessFileBuffers {
  std::unique_ptr<char[]> cmdline{new char[kCmdlineBufferSize]};
  std::unique_ptr<char[]> environ{new char[kEnvironBufferSize]};
};

// Reads processes from a /proc directory (another directory in tests). The
// directory is opened once, when the scanner is made, and every per-process
// file is opened relative to it; when it cannot be opened the scanner sees
// no processes at all.
class LinuxProcScanner {
 public:
  explicit LinuxProcScanner(const std::string& procRoot = "/proc");
  ~LinuxProcScanner();
  LinuxProcScanner(const LinuxProcScanner&) = delete;
  LinuxProcScanner& operator=(const LinuxProcScanner&) = delete;

  // Each root (0, negative and repeated roots skipped), then its descendants
  // breadth first; a pid is listed once even when reachable from several
  // roots, and one root contributes at most kMaxPidsPerRoot pids. A root need
  // not exist to be listed when `includeRoots` is set. Never fails: an
  // unreadable /proc gives only the roots.
  std::vector<std::int32_t> getDescendantPids(const std::vector<std::int32_t>& roots,
                                              bool includeRoots) const;

  // Fills `info`; false when the process's stat could not be read or parsed.
  // The command line and environment are best effort.
  bool getProcessInformation(std::int32_t pid, ProcessInfo& info) const;

  // Fills `info` from a stat already read, plus the process's command line
  // and environment; false when the process no longer exists.
  bool completeProcessInformation(const LinuxProcSnapshot& snapshot, ProcessFileBuffers& buffers,
                                  ProcessInfo& info) const;

  bool readProcStat(std::int32_t pid, LinuxProcSnapshot& snapshot) const;

  // The parent-to-children relation of every process listed right now.
  LinuxProcessTreeSnapshot snapshotTree() const;

 private:
  // One read of at most `capacity` bytes of <pid>/<file>; 0 when the file
  // cannot be opened or read.
  std::size_t readPidFile(std::int32_t pid, std::string_view file, char* buffer,
                          std::size_t capacity) const;

  int procFd_ = -1;
};

// getDescendantPids over a tree already read.
std::vector<std::int32_t> descendantPids(const LinuxProcessTreeSnapshot& tree,
                                         const std::vector<std::int32_t>& roots,
                                         bool includeRoots);

// The information of each pid that can still be read, in order; processes
// that vanished (or whose read throws a standard exception) are left out.
// A pid listed in `tree` takes its stat fields from there instead of reading
// them again.
std::vector<ProcessInfo> readProcessInfos(const LinuxProcScanner& scanner,
                                          const std::vector<std::int32_t>& pids);
std::vector<ProcessInfo> readProcessInfos(const LinuxProcScanner& scanner,
                                          const LinuxProcessTreeSnapshot& tree,
                                          const std::vector<std::int32_t>& pids);

// The whole scan: the roots and their descendants, each with its information.
std::vector<ProcessInfo> scanProcessTrees(const LinuxProcScanner& scanner,
                                          const std::vector<std::int32_t>& roots);

// Linux reports no system-memory figures through this module: always false.
bool getSystemMemoryInfo(SystemMemoryInfo& info);

// Picks the root pids from the elements of the caller's array. Feed elements
// in index order while wantsMore(); non-numbers are offered as NaN.
class RootSelection {
 public:
  // True while fewer than kMaxRoots roots were accepted and fewer than
  // kMaxRootElements elements were offered.
  bool wantsMore() const;
  void offer(double element);
  // The accepted roots in order, or just `fallbackPid` when none was.
  std::vector<std::int32_t> finish(std::int32_t fallbackPid) &&;

 private:
  std::vector<std::int32_t> roots_;
  std::size_t offered_ = 0;
};

}  // namespace proclist
