/*
 * Checks how store directories are named and chosen, and what a snapshotter worker leaves on disk,
 * in its log and in the thread list between start-up and shutdown. The layout tests call the path
 * functions directly and hold the names against an independent Python computation. The worker
 * tests send commands over a channel that run on the worker's own thread, and closing that channel
 * ends the worker. A start-up outcome has two layers, whether a reply came and then whether it
 * holds a root path or an error, so they are unwrapped in that order. The machine needs python3,
 * git and Linux's /proc.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include "snapvault/engine/store_layout.hpp"
#include "worker_fixture.hpp"

namespace snapvault {
namespace {

using test::quote;
using test::sh;
using test::trim;
using test::write_file;
namespace fs = std::filesystem;

// The shared root name and key as python computes them (hashlib, uuid, and
// hash() of bytes, which is SipHash-1-3 with zero keys under PYTHONHASHSEED=0).
std::pair<std::string, std::string> python_oracle(const fs::path& canonical) {
  // Two orders matter here. The hashed text is preceded by its length as 8 little-endian bytes,
  // and the name is cut to 32 characters before underscores are stripped, so it can end up shorter
  // than 32. The key is computed from the raw path bytes, while the name and its hash use the text
  // with invalid UTF-8 replaced.
  const std::string script = R"PY(
import hashlib, sys, uuid
p = sys.argv[1].encode('utf-8', 'surrogateescape')
d = bytearray(hashlib.sha256(b'codebase-snapshot:' + p).digest()[:16])
d[6] = (d[6] & 0x0f) | 0x80
d[8] = (d[8] & 0x3f) | 0x80
text = p.decode('utf-8', 'replace').encode()
h = hash(len(text).to_bytes(8, 'little') + text) & 0xffffffffffffffff
last = p.rsplit(b'/', 1)[-1].decode('utf-8', 'replace')
name = ''.join(c if (c.isascii() and (c.isalnum() or c == '-')) else '_' for c in last)[:32].strip('_') or 'root'
print(str(uuid.UUID(bytes=bytes(d))))
print(name + '-' + format(h, '016x')[:8])
)PY";
  // Without the fixed hash seed Python would salt hash() differently in each process and the name
  // suffix would change from run to run.
  const auto out = sh("PYTHONHASHSEED=0 python3 -c " + quote(script) + " " + quote(canonical.string())).out;
  // The script prints the key on its first line and the directory name on its second.
  const auto nl = out.find('\n');
  return {out.substr(0, nl), trim(out.substr(nl + 1))};
}

class WorkerTest : public test::WorkerFixture {};

TEST(StoreLayout, SharedRootNamesMatchPython) {
  // The inputs reach different branches of the name rule. Punctuation alone strips to nothing and
  // falls back to "root"; the long name is cut to "a-very-long-directory-name-with-", whose
  // trailing dash stays because only underscores are stripped; the two invalid bytes give
  // "bad__utf8"; "__x__" and "x" share the prefix "x" and differ in the hash.
  for (const std::string& last : std::vector<std::string>{"My Project (2)", "!@#$%^&*()", "a-very-long-directory-name-with-more-than-32-bytes",
                                 std::string("bad\xff\xfeutf8"), "__x__", "x"}) {
    SCOPED_TRACE(last);
    const fs::path canonical = fs::path("/home/u/src") / last;
    const auto [key, name] = python_oracle(canonical);
    EXPECT_EQ(store_layout::shared_root_key(canonical), key);
    EXPECT_EQ(store_layout::root_dir_name(canonical), name);
  }
  // Fixed expectations that do not depend on Python: "My Project (2)" becomes "My_Project__2_",
  // loses its last underscore, and with the dash makes 14 characters.
  EXPECT_EQ(store_layout::root_dir_name("/a/My Project (2)").substr(0, 14), "My_Project__2-");
  EXPECT_EQ(store_layout::root_dir_name("/a/!!!").substr(0, 5), "root-");
}

TEST(StoreLayout, StoresEntryAndAgentDirectoriesWinOverRoots) {
  test::ScratchDir dir;
  // The .claude path goes to stores/ although no directory exists there yet, while the plain path
  // starts out under roots/.
  const fs::path plain = "/w/project", agent = "/w/.claude";
  auto chosen = store_layout::select_shared_root(dir.path(), plain);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->path, dir.path() / "roots" / store_layout::root_dir_name(plain));
  auto for_agent = store_layout::select_shared_root(dir.path(), agent);
  EXPECT_EQ(for_agent->path, dir.path() / "stores" / store_layout::shared_root_key(agent));
  // An existing stores/ entry for the key is enough to switch the plain path away from roots/, so
  // the same call now gives a different answer.
  fs::create_directories(dir.path() / "stores" / store_layout::shared_root_key(plain));
  chosen = store_layout::select_shared_root(dir.path(), plain);
  EXPECT_EQ(chosen->root_key, store_layout::shared_root_key(plain));
  EXPECT_EQ(chosen->path, dir.path() / "stores" / chosen->root_key);
}

TEST_F(WorkerTest, ConfigurationErrorsCreateNothing) {
  struct Case {
    std::string uuid;
    fs::path base;
    std::string message;
  };
  // The last case carries an embedded NUL, so both strings need explicit lengths: 47 characters of
  // message plus the 3 of the uuid make 50. Built from a plain literal they would end at the NUL.
  const std::vector<Case> cases = {
      {"cb", {}, "base_dir must be set in SnapshotterConfig"},
      {"", base_, "codebase_uuid must be set in SnapshotterConfig"},
      {"..", base_, "codebase_uuid must be a single path component: .."},
      {"../x", base_, "codebase_uuid must be a single path component: ../x"},
      {"../../x", base_, "codebase_uuid must be a single path component: ../../x"},
      {".", base_, "codebase_uuid must be a single path component: ."},
      {std::string("a\0b", 3), base_, std::string("codebase_uuid must be a single path component: a\0b", 50)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto cfg = config(c.uuid);
    cfg.base_dir = c.base;
    auto worker = start(cfg);
    ASSERT_TRUE(worker->startup.has_value());
    ASSERT_FALSE(worker->startup->has_value());
    EXPECT_EQ(worker->startup->error().message(), c.message);
    EXPECT_EQ(worker->startup->error().type_name(), "Config");
    // A rejected configuration must fail before the first directory is made. The next check looks
    // outside the base directory, where a uuid with ".." parts could lead.
    EXPECT_FALSE(fs::exists(base_));
    EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  }
}

TEST_F(WorkerTest, StartLaysOutTheStoreAndCleansLeftovers) {
  write_file(root_ / "a.txt", "alpha\n");
  const fs::path cb = base_ / "codebases" / "cb-1";
  fs::create_directories(cb / "hooks");
  fs::create_directories(cb / "objects/info");
  // The nested directory makes upload non-empty, so clearing it takes a recursive removal.
  fs::create_directories(cb / "upload/x");
  for (const char* f : {"config", "description", "secondary-index.write-time", "secondary-index.lock"})
    write_file(cb / f, "old");

  auto worker = start(config());
  ASSERT_TRUE(worker->startup.has_value());
  ASSERT_TRUE(worker->startup->has_value()) << worker->startup->error().message();
  EXPECT_EQ(**worker->startup, root_);

  // The directory name hashes the path text, so the root has to be canonical here to arrive at the
  // name the worker uses.
  const fs::path shared = base_ / "roots" / store_layout::root_dir_name(fs::canonical(root_));
  EXPECT_TRUE(fs::is_directory(shared / "objects/pack"));
  EXPECT_TRUE(fs::is_directory(shared / "objects/info"));
  EXPECT_TRUE(fs::is_directory(cb / "objects"));
  EXPECT_TRUE(fs::is_directory(cb / "refs"));
  EXPECT_TRUE(fs::exists(cb / "secondary-index"));
  EXPECT_FALSE(fs::exists(cb / "HEAD"));  // only while the repository is opened
  // The info directory was not planted above, so its entry checks that start-up does not leave a
  // new one. objects/info must go from the codebase directory yet exist in the shared store.
  for (const char* gone : {"config", "description", "secondary-index.write-time", "secondary-index.lock", "hooks",
                           "info", "objects/info", "upload"})
    EXPECT_FALSE(fs::exists(cb / gone)) << gone;
  // The leader published the baseline.
  EXPECT_TRUE(fs::exists(shared / "baseline.marker"));
  EXPECT_TRUE(fs::exists(shared / "secondary-index-baseline"));

  // A second start on the same uuid rewrites and removes HEAD again.
  worker->stop();
  auto again = start(config());
  ASSERT_TRUE(again->startup.has_value() && again->startup->has_value());
  EXPECT_FALSE(fs::exists(cb / "HEAD"));
}

// Returns an empty string when the thread has already exited, since the file then fails to open;
// callers can therefore scan a changing thread list.
std::string thread_name(pid_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Linux keeps 15 bytes of a thread name, so the worker's name ends at "worke", while
// "snapvault-scan" fits with its 14.
TEST_F(WorkerTest, ThreadsCarryTheirCutNames) {
  write_file(root_ / "a.txt", "alpha\n");
  auto cfg = config();
  cfg.scan_interval = std::chrono::seconds(0);
  // The channels are built by hand so that the test holds the sender itself and can close it later
  // to end the worker.
  auto [tx, rx] = base::chan::unbounded<SnapshotterCommand>();
  auto [reply, started] = base::rt::oneshot<StartupOutcome>();
  ASSERT_TRUE(spawn_snapshotter_worker({nullptr, std::move(rx), root_, cfg, SnapshotOptions{}, std::move(reply)}));
  ASSERT_TRUE(test::receive(std::move(started)).value().has_value());
  auto [names_tx, names_rx] = base::chan::unbounded<std::pair<pid_t, std::string>>();
  (void)tx.send(SnapshotterCommand::run(false, [names_tx](Snapshotter&) {
    // Entries in /proc/self/task are named by kernel thread id, which a pthread handle does not
    // give.
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    (void)names_tx.send({tid, thread_name(tid)});
  }));
  auto worker = names_rx.recv();
  ASSERT_TRUE(worker.has_value());
  EXPECT_EQ(worker->second, "snapvault-worke");
  // A scan lane runs beside it under its own name.
  bool scan_seen = false;
  // Polls for up to about 30 seconds (6000 waits of 5 ms) and stops at the first sighting, as the
  // lane may start after the worker's reply.
  for (int i = 0; i < 6000 && !scan_seen; ++i) {
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
      scan_seen = scan_seen || thread_name(std::stoi(task.path().filename().string())) == "snapvault-scan";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(scan_seen);
  { auto closed = std::move(tx); }
  // The detached worker ends once its channel is closed.
  const fs::path task = "/proc/self/task/" + std::to_string(worker->first);
  // A detached thread cannot be joined, so its end is seen by its /proc entry disappearing, again
  // within about 30 seconds.
  for (int i = 0; i < 3000 && fs::exists(task); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(task));
}

TEST_F(WorkerTest, LegacyLooseBlobsMoveIntoPacksTreesStay) {
  write_file(root_ / "a.txt", "alpha\n");
  const fs::path objects = base_ / "roots" / store_layout::root_dir_name(fs::canonical(root_)) / "objects";
  fs::create_directories(objects);
  const fs::path scratch_git = dir_.path() / "scratch.git";
  sh("git init -q --bare " + quote(scratch_git.string()));
  // Git needs a repository to run in, but the objects directory is not one. The scratch repository
  // fills that role while the second variable sends the written objects into the shared store.
  const std::string env = "GIT_DIR=" + quote(scratch_git.string()) + " GIT_OBJECT_DIRECTORY=" + quote(objects.string());
  const std::string blob = trim(sh("printf 'legacy blob' | " + env + " git hash-object -w --stdin").out);
  // The blob has to be written first, because mktree refuses entries whose object is missing. The
  // doubled backslash leaves the tab for printf to produce.
  const std::string tree = trim(sh("printf '100644 blob " + blob + "\\tf\\n' | " + env + " git mktree").out);
  // A failed git command would give a short id, and the substr calls below would then throw or
  // build a wrong path.
  ASSERT_EQ(blob.size(), 40u);
  ASSERT_EQ(tree.size(), 40u);
  auto log = std::make_shared<test::CapturingDispatcher>("snapvault::storage::blob_store");
  auto worker = start(config(), {}, log);
  ASSERT_TRUE(worker->startup->has_value());
  worker->stop();
  // Git stores a loose object under its first two hex digits as directory and the other 38 as file
  // name.
  EXPECT_FALSE(fs::exists(objects / blob.substr(0, 2) / blob.substr(2)));
  EXPECT_TRUE(fs::exists(objects / tree.substr(0, 2) / tree.substr(2)));
  EXPECT_EQ(trim(sh(env + " git cat-file -p " + blob).out), "legacy blob");  // now from a pack
  std::vector<std::string> messages;
  for (const auto& e : log->events()) messages.push_back(e.message);
  // The first count covers every loose object found, blob and tree; the last counts what was
  // moved, so 2 becomes 1 after the tree is skipped.
  EXPECT_EQ(messages, (std::vector<std::string>{"Migrating 2 legacy loose objects to packfiles",
                                                "Skipping non-blob loose object " + tree + " (tree) during migration",
                                                "Migrated 1 loose objects to packfiles"}));
}

TEST_F(WorkerTest, PlainDirectoryGetsAWorkerToo) {
  const fs::path plain = dir_.path() / "plain dir";
  fs::create_directories(plain);
  write_file(plain / "f.txt", "x\n");
  auto worker = start(config("plain"), plain);
  ASSERT_TRUE(worker->startup.has_value() && worker->startup->has_value())
      << worker->startup->error().message();
  EXPECT_EQ(**worker->startup, plain);
  // The lambda hands back a count rather than a reference, so nothing owned by the Snapshotter is
  // used outside the call.
  const auto sources = worker->call([](Snapshotter& s) { return s.repo().external_sources().size(); });
  EXPECT_EQ(sources, 1u);  // the shared store only
}

TEST_F(WorkerTest, ClosingTheChannelDuringStartupStillReplies) {
  write_file(root_ / "a.txt", "alpha\n");
  auto worker = std::make_unique<test::RunningWorker>();
  auto [tx, rx] = base::chan::unbounded<SnapshotterCommand>();
  auto [reply, started] = base::rt::oneshot<StartupOutcome>();
  { auto dropped = std::move(tx); }
  // The sender is already gone at this point, so the worker meets a closed channel from its first
  // moment and must still report a successful start.
  SnapshotterWorkerStart s{nullptr, std::move(rx), root_, config(), SnapshotOptions{}, std::move(reply)};
  // The shared pointer lets the non-mutable lambda move the start data out; a value captured
  // directly would be const inside it.
  worker->thread = std::thread([s = std::make_shared<SnapshotterWorkerStart>(std::move(s))] {
    run_snapshotter_worker(std::move(*s));
  });
  auto outcome = test::receive(std::move(started));
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  // Returns only if the worker leaves its loop on the closed channel; otherwise the test would
  // hang here.
  worker->thread.join();
}

}  // namespace
}  // namespace snapvault
