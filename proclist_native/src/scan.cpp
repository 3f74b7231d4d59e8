/*
 * Turns the numbered directories of a proc tree into process records. A scan lists the directory
 * once, parses each stat line into a snapshot and a parent-to-children map, walks that map breadth
 * first from the chosen roots, then opens each process found for its command line and environment.
 * The text parsers work on bytes already read and open no files, so they run without a scanner.
 * The scanner's own state is one directory descriptor, opened in the constructor and closed in the
 * destructor; per-process files are reached relative to it. RootSelection stands apart and filters
 * a caller's numbers into root pids.
 */
#include "scan.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace proclist {
namespace {

constexpr std::uint64_t kUint64Max = std::numeric_limits<std::uint64_t>::max();
// The largest tick count whose product with 1,000 still fits in 64 bits.
constexpr std::uint64_t kMaxTicksForMillis = kUint64Max / 1000;

// A fixed ASCII set, so the result does not depend on the locale, and a negative char is simply
// not a space.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* skipSpace(const char* pos, const char* end) {
  while (pos != end && isSpace(*pos)) ++pos;
  return pos;
}

// An unsigned decimal at `pos` (white space already skipped); saturates to
// the largest 64-bit value on overflow.
bool parseUnsigned(const char*& pos, const char* end, std::uint64_t& value) {
  // Works on a copy of the cursor, so a failed parse leaves the caller's `pos` and `value` as they
  // were.
  const char* p = pos;
  if (p == end || !isDigit(*p)) return false;
  std::uint64_t result = 0;
  bool overflow = false;
  // Digits after an overflow are still consumed; otherwise the rest of a long number would be
  // taken for the next field.
  for (; p != end && isDigit(*p); ++p) {
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    // Tested before multiplying: result * 10 + digit fits exactly when result is at most this
    // quotient. For digit 5 the bound is 1844674407370955161, for digit 6 it is
    // 1844674407370955160.
    if (!overflow && (result > (kUint64Max - digit) / 10)) overflow = true;
    if (!overflow) result = result * 10 + digit;
  }
  value = overflow ? kUint64Max : result;
  pos = p;
  return true;
}

// One read of at most `capacity` bytes of `path` relative to `dirFd`; 0 when
// the file cannot be opened or read.
std::size_t readFileAt(int dirFd, const char* path, char* buffer, std::size_t capacity) {
  const int fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // A file longer than `capacity` is cut off there. An empty file and a failed read both come back
  // as 0, so callers cannot tell them apart.
  const ssize_t n = ::read(fd, buffer, capacity);
  ::close(fd);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// A /proc entry name that is a pid: non-empty, digits only, 1..INT32_MAX.
bool parsePidName(const char* name, std::int32_t& pid) {
  if (*name == '\0') return false;
  std::int64_t value = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (!isDigit(*p)) return false;
    value = value * 10 + (*p - '0');
    // Checked after each digit, so a long run of digits returns here well before the 64-bit value
    // could overflow. "2147483647" passes and "2147483648" does not.
    if (value > std::numeric_limits<std::int32_t>::max()) return false;
  }
  if (value < 1) return false;
  pid = static_cast<std::int32_t>(value);
  return true;
}

// Takes `entry`'s value into `target` when `entry` is `variable`=<non-empty>.
bool takeVariable(std::string_view entry, std::string_view variable, std::string& target) {
  // Requires at least one character after the '=', and also keeps the index `variable.size()`
  // below in range. For a variable of 5 characters, an entry of 6 ("NAME1=") is refused and one of
  // 7 is accepted.
  if (entry.size() <= variable.size() + 1) return false;
  if (!entry.starts_with(variable) || entry[variable.size()] != '=') return false;
  target.assign(entry.substr(variable.size() + 1));
  return true;
}

}  // namespace

bool parseSignedLongLong(const char*& pos, const char* end, long long& value) {
  const char* p = skipSpace(pos, end);
  if (p == end) return false;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  std::uint64_t magnitude = 0;
  if (!parseUnsigned(p, end, magnitude)) return false;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<long long>::max());
  if (negative) {
    // The magnitude 9223372036854775808 also takes the saturating branch, which is its exact
    // negative value. Smaller ones fit long long before they are negated, so the negation cannot
    // overflow.
    value = magnitude > kMax ? std::numeric_limits<long long>::min()
                             : -static_cast<long long>(magnitude);
  } else {
    value = magnitude > kMax ? std::numeric_limits<long long>::max()
                             : static_cast<long long>(magnitude);
  }
  pos = p;
  return true;
}

// Collects into locals and writes `snapshot` only once the line has been accepted, so a false
// return leaves it unchanged.
bool parseProcStat(std::string_view data, std::int32_t pid, LinuxProcSnapshot& snapshot) {
  const char* pos = data.data();
  const char* const end = data.data() + data.size();

  long long ignored = 0;
  // The leading number must be present, but its value is dropped: the stored pid is the caller's.
  if (!parseSignedLongLong(pos, end, ignored)) return false;

  // The command name may itself hold spaces and parentheses: it runs from
  // the first "(" to the last ")".
  const char* open = std::find(pos, end, '(');
  if (open == end) return false;
  const char* close = end;
  // Searches backwards from the end and stops before the "(" itself. In "7 (a) b) S 1" it finds
  // the second ")", giving the name "a) b".
  for (const char* p = end; p != open + 1;) {
    --p;
    if (*p == ')') {
      close = p;
      break;
    }
  }
  if (close == end || close == open + 1) return false;  // none, or an empty name
  std::string comm(open + 1, close);
  pos = close + 1;

  // Field 3, the state: one run of non-white characters.
  pos = skipSpace(pos, end);
  // A line that ends before the state is malformed, while one that ends later only loses its
  // numeric fields.
  if (pos == end) return false;
  while (pos != end && !isSpace(*pos)) ++pos;

  std::int32_t ppid = 0;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  std::int64_t rss = 0;
  // Unused fields are parsed too, because each one moves the cursor to the next; one that is not a
  // number rejects the line.
  for (int field = 4; field <= 24; ++field) {
    pos = skipSpace(pos, end);
    if (pos == end) break;  // a short line: the remaining fields are 0
    if (field == 14 || field == 15) {
      std::uint64_t ticks = 0;
      // Tick counts use the full unsigned range, so they do not go through the signed parser,
      // which would cap them at half of it. A minus sign fails here.
      if (!parseUnsigned(pos, end, ticks)) return false;
      (field == 14 ? utime : stime) = ticks;
      continue;
    }
    long long number = 0;
    if (!parseSignedLongLong(pos, end, number)) return false;
    if (field == 4) {
      // Clamped at both ends before the narrowing cast, so an oversized parent pid becomes
      // INT32_MAX instead of wrapping to another pid.
      ppid = number < 0 ? 0
                        : static_cast<std::int32_t>(std::min<long long>(
                              number, std::numeric_limits<std::int32_t>::max()));
    } else if (field == 24) {
      rss = number;
    }
  }

  snapshot.pid = pid;
  snapshot.ppid = ppid;
  snapshot.utime = utime;
  snapshot.stime = stime;
  snapshot.rss = rss;
  snapshot.comm = std::move(comm);
  return true;
}

void parseCmdline(std::string_view data, std::string_view comm, ProcessInfo& info) {
  // Without a NUL, find gives npos and substr takes the whole text as the program.
  const std::string_view program = data.substr(0, data.find('\0'));
  if (!program.empty()) {
    info.name.assign(program);
  } else if (!comm.empty()) {
    info.name.assign(comm);
  } else {
    info.name = "<unknown>";
  }

  info.args.clear();
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t stop = data.find('\0', start);
    if (stop == std::string_view::npos) stop = data.size();
    if (stop > start) info.args.emplace_back(data.substr(start, stop - start));
    // At the end of unterminated data `stop` equals the size, so this step goes past it and ends
    // the loop.
    start = stop + 1;
  }
}

void parseEnviron(std::string_view data, ProcessInfo& info) {
  // Cleared first, so a reused `info` does not keep identifiers of an earlier process.
  info.extensionId.clear();
  info.conversationId.clear();
  info.requestId.clear();
  bool haveExtension = false;
  bool haveConversation = false;
  bool haveRequest = false;

  std::size_t start = 0;
  while (start < data.size() && !(haveExtension && haveConversation && haveRequest)) {
    std::size_t stop = data.find('\0', start);
    if (stop == std::string_view::npos) stop = data.size();
    const std::string_view entry = data.substr(start, stop - start);
    if (entry.empty()) break;  // a double NUL ends the environment
    // The flag is set only when a value was taken, so an empty "NAME=" leaves the search open for
    // a later entry, and the first non-empty value stays.
    if (!haveExtension && takeVariable(entry, kExtensionIdVariable, info.extensionId)) {
      haveExtension = true;
    } else if (!haveConversation &&
               takeVariable(entry, kConversationIdVariable, info.conversationId)) {
      haveConversation = true;
    } else if (!haveRequest && takeVariable(entry, kRequestIdVariable, info.requestId)) {
      haveRequest = true;
    }
    start = stop + 1;
  }
}

std::uint64_t cpuTimeMillis(std::uint64_t utime, std::uint64_t stime,
                            std::uint64_t ticksPerSecond) {
  std::uint64_t ticks = 0;
  if (__builtin_add_overflow(utime, stime, &ticks)) ticks = kUint64Max;
  if (ticks > kMaxTicksForMillis) return kUint64Max;
  // Multiplying first keeps the part below one second: 150 ticks at 100 per second give 150000 /
  // 100 = 1500 ms, where dividing first would give 1000. The divisor must not be 0.
  return ticks * 1000 / ticksPerSecond;
}

std::uint64_t residentMebibytes(std::int64_t rssPages, std::uint64_t pageSize) {
  // Also protects the unsigned cast below, where -1 would become a huge page count.
  if (rssPages <= 0) return 0;
  // 128-bit product: a corrupt page count must not wrap into a small size.
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(static_cast<std::uint64_t>(rssPages)) * pageSize;
  // Rounds down: 25000 pages of 4096 bytes are 102400000 bytes, which gives 97.
  const unsigned __int128 mebibytes = bytes / 1048576;
  return mebibytes > kUint64Max ? kUint64Max : static_cast<std::uint64_t>(mebibytes);
}

std::uint64_t ticksPerSecond() {
  static const std::uint64_t value = [] {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // The fallback applies when sysconf gives no positive answer, and keeps this value usable as a
    // divisor in cpuTimeMillis.
    return ticks > 0 ? static_cast<std::uint64_t>(ticks) : std::uint64_t{100};
  }();
  return value;
}

std::uint64_t pageSize() {
  static const std::uint64_t value = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uint64_t>(size) : std::uint64_t{4096};
  }();
  return value;
}

// A failed open is kept as -1 instead of thrown. snapshotTree tests for it, and openat fails on it
// for the relative paths used here.
LinuxProcScanner::LinuxProcScanner(const std::string& procRoot)
    : procFd_(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

LinuxProcScanner::~LinuxProcScanner() {
  if (procFd_ >= 0) ::close(procFd_);
}

std::size_t LinuxProcScanner::readPidFile(std::int32_t pid, std::string_view file, char* buffer,
                                          std::size_t capacity) const {
  // "<pid>/<file>" relative to the open /proc: no allocation, and the walk
  // starts at /proc instead of the root.
  char path[32];
  // Twelve characters hold the longest 32-bit number, "-2147483648", which takes 11.
  const auto [end, error] = std::to_chars(path, path + 12, pid);
  // The 2 stands for the slash and the closing NUL. With pid 1234, 28 bytes remain, so a file name
  // may have up to 26 characters.
  if (error != std::errc{} || file.size() + 2 > sizeof path - static_cast<std::size_t>(end - path)) {
    return 0;
  }
  // to_chars writes no terminator, so the rest of the path continues right at `end`.
  char* tail = end;
  *tail++ = '/';
  tail = std::copy(file.begin(), file.end(), tail);
  *tail = '\0';

  return readFileAt(procFd_, path, buffer, capacity);
}

bool LinuxProcScanner::readProcStat(std::int32_t pid, LinuxProcSnapshot& snapshot) const {
  char buffer[kStatBufferSize];
  const std::size_t size = readPidFile(pid, "stat", buffer, sizeof buffer);
  if (size == 0) return false;
  return parseProcStat(std::string_view(buffer, size), pid, snapshot);
}

LinuxProcessTreeSnapshot LinuxProcScanner::snapshotTree() const {
  LinuxProcessTreeSnapshot tree;
  if (procFd_ < 0) return tree;
  tree.entries.reserve(1024);
  // Opening "." again gives this listing its own read position, so concurrent scans do not move
  // each other's. It also lets closedir close this descriptor while procFd_ stays open.
  const int listFd = ::openat(procFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return tree;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return tree;
  }
  while (const dirent* entry = ::readdir(dir)) {
    std::int32_t pid = 0;
    if (!parsePidName(entry->d_name, pid)) continue;
    LinuxProcSnapshot snapshot;
    if (!readProcStat(pid, snapshot)) continue;  // vanished or unreadable
    // Processes without a known parent gather under key 0, which descendantPids does not look up
    // because it accepts only positive pids.
    tree.children[snapshot.ppid].push_back(pid);
    // Keeps the first record if a pid is listed twice. Its second mention in `children` is dropped
    // later by the walk's visited set.
    tree.entries.try_emplace(pid, std::move(snapshot));
  }
  ::closedir(dir);
  return tree;
}

std::vector<std::int32_t> LinuxProcScanner::getDescendantPids(
    const std::vector<std::int32_t>& roots, bool includeRoots) const {
  return descendantPids(snapshotTree(), roots, includeRoots);
}

std::vector<std::int32_t> descendantPids(const LinuxProcessTreeSnapshot& tree,
                                         const std::vector<std::int32_t>& roots,
                                         bool includeRoots) {
  std::vector<std::int32_t> result;
  result.reserve(512);
  // Shared by all roots, so overlapping trees are not walked twice and a loop in the parent links
  // still ends. With 1 the parent of 5 and 5 the parent of 9, roots {5, 1} with `includeRoots`
  // give 5, 9, 1.
  std::unordered_set<std::int32_t> visited;
  std::vector<std::int32_t> queue;
  queue.reserve(512);

  for (const std::int32_t root : roots) {
    if (root <= 0 || !visited.insert(root).second) continue;
    // Counts what this root adds to the result, itself included when listed, and starts again at 0
    // for the next root.
    std::size_t count = 0;
    if (includeRoots) {
      result.push_back(root);
      count = 1;
    }
    queue.clear();
    queue.push_back(root);
    // The queue is read by index and not popped, so pushing children while it is walked is fine
    // even if the vector reallocates.
    for (std::size_t head = 0; head < queue.size() && count < kMaxPidsPerRoot; ++head) {
      const auto found = tree.children.find(queue[head]);
      if (found == tree.children.end()) continue;
      for (const std::int32_t child : found->second) {
        if (child <= 0 || !visited.insert(child).second) continue;
        result.push_back(child);
        queue.push_back(child);
        if (++count >= kMaxPidsPerRoot) break;
      }
    }
  }
  return result;
}

// Allocates a fresh buffer set on each call; readProcessInfos shares one set across many pids.
bool LinuxProcScanner::getProcessInformation(std::int32_t pid, ProcessInfo& info) const {
  LinuxProcSnapshot snapshot;
  if (!readProcStat(pid, snapshot)) return false;
  ProcessFileBuffers buffers;
  return completeProcessInformation(snapshot, buffers, info);
}

bool LinuxProcScanner::completeProcessInformation(const LinuxProcSnapshot& snapshot,
                                                  ProcessFileBuffers& buffers,
                                                  ProcessInfo& info) const {
  // The process's own directory, opened as a path only: it tells a process
  // that is still there from one that exited since its stat was read, and
  // each file below is then a one-step lookup.
  char path[16];
  const auto [end, error] = std::to_chars(path, path + sizeof path - 1, snapshot.pid);
  if (error != std::errc{}) return false;
  *end = '\0';
  const int dirFd = ::openat(procFd_, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Nothing has been written to `info` yet, so it is unchanged on this return.
  if (dirFd < 0) return false;

  info.pid = snapshot.pid;
  info.ppid = snapshot.ppid;
  info.cpuTimeMs = cpuTimeMillis(snapshot.utime, snapshot.stime, ticksPerSecond());
  info.rssMB = residentMebibytes(snapshot.rss, pageSize());
  const std::size_t cmdlineSize =
      readFileAt(dirFd, "cmdline", buffers.cmdline.get(), kCmdlineBufferSize);
  const std::size_t environSize =
      readFileAt(dirFd, "environ", buffers.environ.get(), kEnvironBufferSize);
  ::close(dirFd);
  // The views must end at the sizes just read, since the shared buffers may still hold bytes of
  // the previous process beyond them. A size of 0 gives the name from `comm` and no arguments.
  parseCmdline(std::string_view(buffers.cmdline.get(), cmdlineSize), snapshot.comm, info);
  parseEnviron(std::string_view(buffers.environ.get(), environSize), info);
  return true;
}

std::vector<ProcessInfo> readProcessInfos(const LinuxProcScanner& scanner,
                                          const std::vector<std::int32_t>& pids) {
  // With an empty tree no pid is found in it, so each one has its stat read.
  return readProcessInfos(scanner, LinuxProcessTreeSnapshot{}, pids);
}

std::vector<ProcessInfo> readProcessInfos(const LinuxProcScanner& scanner,
                                          const LinuxProcessTreeSnapshot& tree,
                                          const std::vector<std::int32_t>& pids) {
  std::vector<ProcessInfo> results;
  results.reserve(pids.size());
  ProcessFileBuffers buffers;
  for (const std::int32_t pid : pids) {
    try {
      ProcessInfo info;
      const auto listed = tree.entries.find(pid);
      bool read = false;
      if (listed != tree.entries.end()) {
        // The listed stat may be old by now; a process that has since gone fails at the opening of
        // its directory and is left out.
        read = scanner.completeProcessInformation(listed->second, buffers, info);
      } else {
        LinuxProcSnapshot snapshot;
        read = scanner.readProcStat(pid, snapshot) &&
               scanner.completeProcessInformation(snapshot, buffers, info);
      }
      if (read) results.push_back(std::move(info));
    } catch (const std::exception&) {
      // This one process could not be read; the others still can.
    }
  }
  return results;
}

std::vector<ProcessInfo> scanProcessTrees(const LinuxProcScanner& scanner,
                                          const std::vector<std::int32_t>& roots) {
  // One stat read per process: the listing's, which the walk needed anyway.
  const LinuxProcessTreeSnapshot tree = scanner.snapshotTree();
  // A root that does not exist is still in this pid list, but drops out when its stat cannot be
  // read.
  return readProcessInfos(scanner, tree, descendantPids(tree, roots, true));
}

bool getSystemMemoryInfo(SystemMemoryInfo& /*info*/) { return false; }

bool RootSelection::wantsMore() const {
  // The second limit bounds the work on a long array with few usable elements. offer does not
  // enforce either limit itself.
  return roots_.size() < kMaxRoots && offered_ < kMaxRootElements;
}

void RootSelection::offer(double element) {
  // Counted before the checks, so rejected and repeated elements use up the budget too.
  ++offered_;
  // The range check must come before the cast, because converting an out-of-range double to an
  // integer is undefined.
  if (!std::isfinite(element) || element < 1.0 || element > 2147483647.0) return;
  const auto pid = static_cast<std::int32_t>(element);
  // 1.5 is cut to 1, which differs from 1.5, so it is dropped.
  if (static_cast<double>(pid) != element) return;  // not a whole number
  if (std::find(roots_.begin(), roots_.end(), pid) == roots_.end()) roots_.push_back(pid);
}

// Moves the list out, so it is callable only on an rvalue and the selection is spent afterwards.
std::vector<std::int32_t> RootSelection::finish(std::int32_t fallbackPid) && {
  if (roots_.empty()) roots_.push_back(fallbackPid);
  return std::move(roots_);
}

}  // namespace proclist
