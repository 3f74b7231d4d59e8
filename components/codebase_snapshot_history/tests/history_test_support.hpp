// A repository, a state database and the git peers that check the packs of
// history cycles.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "base/hex.hpp"
#include "base/log_dispatch.hpp"
#include "codebase_snapshot_history/cycle.hpp"
#include "codebase_snapshot_state/state_db.hpp"
#include "test_support/git_fixture.hpp"
#include "test_support/scratch.hpp"

namespace codebase_snapshot_history::testing {

namespace fs = std::filesystem;
using test_support::sh;
using test_support::shell_quote;
using varno::git::testing::GitRepo;

inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The `sqlite3` program's output for `sql` on `db`.
inline std::string sqlite(const fs::path& db, const std::string& sql) {
  return trim(sh(test_support::sqlite_peer_command(db.string()) + " " + shell_quote(sql) + " 2>&1"));
}

struct PackEntry {
  std::uint64_t offset = 0;
  std::string crc;
};

// `git show-index` of a pack's index: id -> offset and CRC.
inline std::map<std::string, PackEntry> show_index(const fs::path& pack) {
  fs::path idx = pack;
  idx.replace_extension("idx");
  std::map<std::string, PackEntry> out;
  std::istringstream lines(sh("git show-index < " + shell_quote(idx.string())));
  std::string offset, id, crc;
  while (lines >> offset >> id >> crc) out[id] = {std::stoull(offset), crc};
  return out;
}

inline std::set<std::string> ids_of(const std::map<std::string, PackEntry>& index) {
  std::set<std::string> out;
  for (const auto& [id, entry] : index) out.insert(id);
  return out;
}

// The pack must be accepted by `git index-pack` in an empty repository and
// by `git verify-pack -v`, and its SHA-256 must be the one reported.
inline void expect_valid_pack(const CyclePack& pack) {
  test_support::ScratchDir empty("history-peer");
  sh("git init -q " + shell_quote(empty.path().string()));
  sh("git -C " + shell_quote(empty.path().string()) + " index-pack --stdin < " + shell_quote(pack.path.string()) +
     " > /dev/null");
  fs::path idx = pack.path;
  idx.replace_extension("idx");
  sh("git verify-pack -v " + shell_quote(idx.string()) + " > /dev/null");
  const std::string digest = sh("sha256sum " + shell_quote(pack.path.string())).substr(0, 64);
  EXPECT_EQ(digest, base::to_hex(pack.sha256));
  EXPECT_EQ(pack.size_bytes, fs::file_size(pack.path));
}

// The objects a commit introduces, as git sees them: the commit, its tree
// when it differs from the first parent's, and what `git diff-tree` lists as
// added, modified or of changed type, minus gitlinks and paths `ignored`
// says to leave out.
template <typename Ignored>
std::set<std::string> introduced_objects(const GitRepo& repo, const std::string& commit, Ignored ignored) {
  std::set<std::string> out{commit};
  const std::string tree = trim(repo.git("rev-parse " + commit + "^{tree}"));
  const std::string parents = trim(repo.git("log -1 --format=%P " + commit));
  const std::string first_parent = parents.substr(0, parents.find(' '));
  std::string diff;
  if (first_parent.empty()) {
    diff = repo.git("diff-tree -r -t --no-renames --root " + commit);
    out.insert(tree);
  } else {
    diff = repo.git("diff-tree -r -t --no-renames " + first_parent + " " + commit);
    if (trim(repo.git("rev-parse " + first_parent + "^{tree}")) != tree) out.insert(tree);
  }
  std::istringstream lines(diff);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != ':') continue;
    // ":old_mode new_mode old_id new_id status\tpath"
    std::istringstream fields(line.substr(1, line.find('\t') - 1));
    std::string old_mode, new_mode, old_id, new_id, status;
    fields >> old_mode >> new_mode >> old_id >> new_id >> status;
    const std::string path = line.substr(line.find('\t') + 1);
    if (status != "A" && status != "M" && status != "T") continue;
    if (new_mode == "160000" || ignored(path)) continue;
    out.insert(new_id);
  }
  return out;
}

// Collects the events of the history targets at every level.
class LogCapture final : public base::log::Dispatcher {
 public:
  struct Event {
    base::log::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  std::vector<Event> events;

  std::uint8_t max_level() const override { return static_cast<std::uint8_t>(base::log::Level::Trace); }
  bool enabled(base::log::Level, std::string_view target, base::log::SpanStack) const override {
    return target.starts_with("codebase_snapshot_history");
  }
  bool span_wanted(base::log::Level, std::string_view, std::string_view) const override { return false; }
  void on_event(const base::log::EventView& event, base::log::SpanStack) override {
    Event e{event.level, std::string(event.message), {}};
    for (const auto& f : event.fields) e.fields[std::string(f.name)] = base::log::render_value(f.value);
    events.push_back(std::move(e));
  }
  void on_span_new(const base::log::SpanData&, base::log::SpanStack) override {}
  void on_span_close(const base::log::SpanData&, base::log::SpanStack, std::chrono::nanoseconds,
                     std::chrono::nanoseconds) override {}

  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.message == message;
    return n;
  }
  const Event* find(std::string_view message) const {
    for (const auto& e : events)
      if (e.message == message) return &e;
    return nullptr;
  }
};

// A repository with its own state database and staging directories.
struct HistoryFixture {
  GitRepo repo;
  test_support::ScratchDir base{"history-state"};
  codebase_snapshot_state::StateConnectionRef state = [this] {
    auto connected = codebase_snapshot_state::state_db::connect(base.path());
    if (!connected) ADD_FAILURE() << connected.error().message();
    return connected ? *connected : nullptr;
  }();
  CodebaseUuid codebase{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  int cycles = 0;

  fs::path db_path() const { return codebase_snapshot_state::state_db::database_path(base.path()); }

  std::expected<CycleOutput, CycleError> run(const CycleConfig& config = {}, const CycleClocks& clocks = {}) {
    const fs::path dir = base.path() / ("cycle-" + std::to_string(cycles++));
    fs::create_directories(dir);
    return history::compute_cycle_blocking(repo.root(), codebase, *state, dir, config, clocks);
  }

  // A cycle whose events of this thread go to `capture`.
  CycleOutput run_logged(const std::shared_ptr<LogCapture>& capture, const CycleConfig& config = {}) {
    base::log::DefaultGuard guard(capture);
    return run_ok(config);
  }

  CycleOutput run_ok(const CycleConfig& config = {}, const CycleClocks& clocks = {}) {
    auto out = run(config, clocks);
    if (!out) {
      ADD_FAILURE() << out.error().message();
      return {};
    }
    return std::move(*out);
  }
};

}  // namespace codebase_snapshot_history::testing
