// Serial and parallel walks on fixture trees, against `rg --files` and
// `git ls-files -co --exclude-standard`.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "ignore/parallel_walk.hpp"
#include "ignore/walk.hpp"
#include "test_support.hpp"
#include "walk_files.hpp"

using namespace ignore;
using namespace ignore_test;

namespace {

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.insert(l.starts_with("./") ? l.substr(2) : l);
  return out;
}

std::string git(const fs::path& dir, const std::string& args, const TempDir& scratch) {
  return run("cd " + shell_quote(dir.string()) + " && " + isolated_git_env(scratch / "home") + "git " + args,
             scratch.path());
}

// A workspace with nested repositories, .ignore files, hidden entries and a
// global excludes file.
void make_fixture(const TempDir& t) {
  const fs::path w = t / "ws";
  fs::create_directories(t / "home");
  write_file(t / "home" / ".gitconfig", "[core]\n\texcludesfile = ~/global-ignore\n");
  write_file(t / "home" / "global-ignore", "*.glob\n");
  ASSERT_EQ(std::system(("git init -q " + shell_quote(w.string())).c_str()), 0);
  write_file(w / ".gitignore", "*.log\nbuild/\n!keep.log\n/rootonly.txt\n");
  write_file(w / ".ignore", "*.ign\n");
  for (const char* f : {"a.txt", "b.log", "keep.log", "x.glob", "y.ign", "rootonly.txt", "sub/rootonly.txt",
                        "build/out.o", "sub/build/deep.o", "sub/c.txt", "sub/d.log", ".hidden/h.txt", ".dot.txt",
                        "sub/.gitignore", "sub/e.tmp", "sub/f.txt", "z/y/x/w.txt"})
    write_file(w / f, "x");
  write_file(w / "sub" / ".gitignore", "*.tmp\n!d.log\nf.txt\n");
  const fs::path nested = w / "nested";
  ASSERT_EQ(std::system(("git init -q " + shell_quote(nested.string())).c_str()), 0);
  write_file(nested / ".gitignore", "*.n\n");
  write_file(nested / "info.n", "x");
  write_file(nested / "n.log", "x");  // the outer *.log does not reach into a nested repository
  write_file(nested / "ok.txt", "x");
  // A submodule-like checkout whose .git is a file pointing into the outer
  // repository's git directory.
  fs::create_directories(w / ".git/modules");
  ASSERT_EQ(std::system(("git init -q --separate-git-dir=" + shell_quote((w / ".git/modules/sm").string()) + " " +
                         shell_quote((w / "sm").string())).c_str()), 0);
  write_file(w / "sm" / ".gitignore", "*.sm\n");
  write_file(w / "sm" / "a.sm", "x");
  write_file(w / "sm" / "b.log", "x");
  write_file(w / "sm" / "c.txt", "x");
  write_file(w / ".git" / "info" / "exclude", "*.excl\n");
  write_file(w / "p.excl", "x");
}

}  // namespace

TEST(Walk, SerialAgreesWithRipgrepAndGit) {
  TempDir t;
  ASSERT_NO_FATAL_FAILURE(make_fixture(t));
  EnvGuard home("HOME"), xdg("XDG_CONFIG_HOME");
  home.set((t / "home").string());
  xdg.set((t / "home" / ".config").string());
  const fs::path w = t / "ws";

  WalkConfig config(w);
  std::vector<std::string> errors;
  auto ours = serial_files(config, w, &errors);
  EXPECT_TRUE(errors.empty()) << errors.front();
  auto rg = lines_of(run("cd " + shell_quote(w.string()) + " && " + isolated_git_env(t / "home") + "rg --files",
                         t.path()));
  EXPECT_EQ(ours, rg);
  EXPECT_TRUE(ours.count("nested/n.log"));
  EXPECT_TRUE(ours.count("sm/b.log"));
  EXPECT_FALSE(ours.count("sm/a.sm"));
  EXPECT_FALSE(ours.count("b.log"));

  // Git's view: no .ignore files, hidden entries listed, .git left out.
  WalkConfig gitlike(w);
  gitlike.options().hidden = false;
  gitlike.options().ignore = false;
  gitlike.add_ignore(*[&] {
    GitignoreMatcherBuilder b(w);
    (void)b.add_line(std::nullopt, "/.git/");
    (void)b.add_line(std::nullopt, "/nested/");
    (void)b.add_line(std::nullopt, "/sm/");
    return b.build();
  }());
  auto ours_git = serial_files(gitlike, w);
  auto git_files = lines_of(git(w, "ls-files -co --exclude-standard", t));
  git_files.erase("nested/");  // git shows a nested repository as one entry
  git_files.erase("sm/");
  EXPECT_EQ(ours_git, git_files);

  // The parallel walker gives the same set for any thread count.
  for (std::size_t threads : {1u, 2u, 4u, 16u}) {
    WalkConfig pc(w);
    pc.threads = threads;
    EXPECT_EQ(parallel_files(pc, w), ours) << threads << " threads";
  }
}

TEST(Walk, LinkedWorktreeWithRelativeGitdir) {
  TempDir t;
  fs::create_directories(t / "home");
  const fs::path main = t / "main";
  ASSERT_EQ(std::system(("git init -q " + shell_quote(main.string())).c_str()), 0);
  write_file(main / "f.txt", "x");
  git(main, "add . && " + isolated_git_env(t / "home") + "git -c user.name=n -c user.email=e commit -qm init", t);
  git(main, "worktree add -q ../wt", t);
  const fs::path wt = t / "wt";
  // Hand-written relative links, as some tools leave them.
  write_file(wt / ".git", "gitdir: ../main/.git/worktrees/wt\n");
  write_file(main / ".git" / "worktrees" / "wt" / "commondir", "../..\n");
  write_file(main / ".git" / "info" / "exclude", "*.secret\n");
  write_file(wt / "a.secret", "x");
  write_file(wt / "b.txt", "x");

  EnvGuard home("HOME");
  home.set((t / "home").string());
  WalkConfig config(wt);
  config.options().hidden = false;
  config.add_ignore(*[&] {
    GitignoreMatcherBuilder b(wt);
    (void)b.add_line(std::nullopt, "/.git");
    return b.build();
  }());
  std::vector<std::string> errors;
  auto ours = serial_files(config, wt, &errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(ours, lines_of(git(wt, "ls-files -co --exclude-standard", t)));
  EXPECT_FALSE(ours.count("a.secret"));

  // The same relative paths seen from another working directory.
  auto [node, err] = Ignore::build_root(IgnoreSettings{}).add_child(wt);
  EXPECT_FALSE(err);
  EXPECT_TRUE(node.matched((wt / "a.secret").string(), false).is_ignore());
}

TEST(Walk, HostileIgnoreFilesAndLinkLoops) {
  TempDir t;
  const fs::path w = t / "ws";
  fs::create_directories(w / "d" / "e");
  ASSERT_EQ(std::system(("git init -q " + shell_quote(w.string())).c_str()), 0);
  fs::create_symlink("../..", w / "d" / "e" / "up");
  write_file(w / "d" / "e" / "f.txt", "x");
  // rg itself would block on the FIFO below: ask it first.
  auto rg = lines_of(run("cd " + shell_quote(w.string()) + " && rg -L --files 2>/dev/null", t.path()));
  ASSERT_EQ(::mkfifo((w / ".gitignore").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", w / ".ignore");

  WalkConfig config(w);
  config.options().git_global = false;
  config.follow_links = true;
  std::vector<std::string> errors;
  auto ours = serial_files(config, w, &errors);
  EXPECT_EQ(ours, (std::set<std::string>{"d/e/f.txt"}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "File system loop found: " + (w / "d/e/up").string() + " points to an ancestor " + w.string());
  EXPECT_EQ(ours, rg);

  std::mutex mu;
  std::vector<std::string> perrors;
  ClosureVisitorFactory factory([&]() -> VisitFn {
    return [&](WalkItem item, const std::optional<Ignore>&) {
      if (auto* e = std::get_if<IgnoreError>(&item)) {
        std::lock_guard lock(mu);
        perrors.push_back(e->to_string());
      }
      return VisitAction::Continue;
    };
  });
  EXPECT_FALSE(std::move(config.build_parallel()).run(std::make_shared<std::atomic<bool>>(false), factory));
  EXPECT_EQ(perrors, errors);
}

// The parallel walk finds a directory's ignore files from its listing; the
// serial walk looks each name up. Every kind of entry that can bear an
// ignore file's name must give both the same files and the same errors.
TEST(Walk, ParallelFindsIgnoreFilesAsLookupsDo) {
  TempDir t;
  const fs::path w = t / "ws";
  write_file(w / "keep.txt", "x");
  write_file(w / "plain/.gitignore", "*.log\n[bad\n");
  write_file(w / "plain/a.log", "x");
  write_file(w / "plain/a.txt", "x");
  write_file(w / "linked/rules", "*.tmp\n");
  fs::create_symlink("rules", w / "linked/.ignore");
  write_file(w / "linked/b.tmp", "x");
  write_file(w / "linked/b.txt", "x");
  fs::create_directories(w / "dangling");
  fs::create_symlink("missing", w / "dangling/.gitignore");
  write_file(w / "dangling/c.log", "x");
  fs::create_directories(w / "isdir/.gitignore");
  write_file(w / "isdir/.gitignore/d.log", "x");
  write_file(w / "isdir/d.log", "x");
  fs::create_directories(w / "fifo");
  ASSERT_EQ(::mkfifo((w / "fifo/.ignore").c_str(), 0600), 0);
  write_file(w / "fifo/e.log", "x");
  write_file(w / "custom/.dorvilignore", "f.*\n");
  write_file(w / "custom/f.txt", "x");
  write_file(w / "custom/g.txt", "x");
  write_file(w / "upper/.GITIGNORE", "*\n");
  write_file(w / "upper/h.txt", "x");
  write_file(w / "repo/.git/info/exclude", "*.bin\n");
  write_file(w / "repo/i.bin", "x");
  write_file(w / "repo/i.txt", "x");
  // A name outside ASCII: the lookups are asked as before.
  write_file(w / "wide/\xc3\xa9.txt", "x");
  write_file(w / "wide/.gitignore", "j.*\n");
  write_file(w / "wide/j.txt", "x");

  WalkConfig config(w);
  config.options().git_global = false;
  config.options().require_git = false;
  config.options().hidden = false;
  config.add_custom_ignore_filename(".dorvilignore");
  config.threads = 3;
  std::vector<std::string> errors;
  const auto serial = serial_files(config, w, &errors);
  EXPECT_EQ(serial, (std::set<std::string>{
                        "keep.txt", "plain/.gitignore", "plain/a.txt", "linked/rules", "linked/.ignore",
                        "linked/b.txt", "dangling/.gitignore", "dangling/c.log", "isdir/.gitignore/d.log",
                        "isdir/d.log", "fifo/.ignore", "fifo/e.log", "custom/.dorvilignore", "custom/g.txt",
                        "upper/.GITIGNORE", "upper/h.txt", "repo/i.txt", "wide/\xc3\xa9.txt", "wide/.gitignore"}));

  std::mutex mu;
  std::set<std::string> files;
  std::vector<std::string> perrors;
  ClosureVisitorFactory factory([&]() -> VisitFn {
    return [&](WalkItem item, const std::optional<Ignore>&) {
      std::lock_guard lock(mu);
      if (auto* e = std::get_if<IgnoreError>(&item)) perrors.push_back(e->to_string());
      else if (auto* f = std::get_if<WalkEntry>(&item); !f->is_dir()) files.insert(rel(w, f->path()));
      else if (f->error()) perrors.push_back(f->error()->to_string());
      return VisitAction::Continue;
    };
  });
  EXPECT_FALSE(std::move(config.build_parallel()).run(std::make_shared<std::atomic<bool>>(false), factory));
  EXPECT_EQ(files, serial);
  std::vector<std::string> serial_entry_errors;
  for (Walk walk = config.build(); auto item = walk.next();)
    if (auto* e = std::get_if<WalkEntry>(&*item); e && e->error()) serial_entry_errors.push_back(e->error()->to_string());
  errors.insert(errors.end(), serial_entry_errors.begin(), serial_entry_errors.end());
  std::sort(errors.begin(), errors.end());
  std::sort(perrors.begin(), perrors.end());
  EXPECT_EQ(perrors, errors);
  ASSERT_EQ(errors.size(), 1u);  // the bad line
}

TEST(Walk, SerialEntriesAndLimits) {
  TempDir t;
  const fs::path w = t / "ws";
  write_file(w / "a.txt", "12345");
  write_file(w / "s" / "b.txt", "123456");
  write_file(w / "s" / ".gitignore", "b.txt\n[bad\n");
  write_file(w / "s" / "c.txt", "");
  write_file(w / "z.txt", "x");
  write_file(w / ".gitignore", "/z.txt\n");
  ASSERT_EQ(std::system(("git init -q " + shell_quote(w.string())).c_str()), 0);

  WalkConfig config(w);
  config.options().git_global = false;
  config.max_file_size = 5;
  config.add_root(t / "missing").add_root("-");
  Walk walk = config.build();
  std::vector<std::string> seen;
  while (auto item = walk.next()) {
    if (auto* e = std::get_if<WalkEntry>(&*item)) {
      std::string name = e->is_stdin() ? "<stdin>" : rel(w, e->path());
      if (e->error()) name += " !" + e->error()->to_string().substr(e->error()->to_string().find("line"));
      seen.push_back(name);
    } else {
      seen.push_back("error");
    }
  }
  // The root first; s's .gitignore hides s/b.txt only and its bad line is
  // reported on s; the root's /z.txt applies after s was left.
  std::sort(seen.begin() + 1, seen.end() - 2);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      ".", "a.txt", "s !line 2: error parsing glob '[bad': unclosed character class; missing ']'",
                      "s/c.txt", "error", "<stdin>"}));

  WalkConfig shallow(w);
  shallow.options().git_global = false;
  shallow.max_depth = 1;
  Walk sw = shallow.build();
  auto dirs = list_directory_paths(sw);
  EXPECT_EQ(dirs, (std::vector<std::string>{w.string(), (w / "s").string()}));
  EXPECT_EQ(serial_files(shallow, w), (std::set<std::string>{"a.txt"}));
}

// A directory at the depth limit is yielded but never listed, so its ignore
// files are not read; the chain stays in step for its siblings.
TEST(Walk, DirectoriesOnlyDownToTheDepthLimit) {
  TempDir t;
  const fs::path w = t / "ws";
  write_file(w / "a" / ".gitignore", "skip/\n");
  write_file(w / "a" / "f.txt", "f");
  write_file(w / "a" / "b" / ".gitignore", "[bad\nc/\n");
  write_file(w / "a" / "b" / "c" / "d" / "g.txt", "g");
  write_file(w / "a" / "b" / "e" / "h.txt", "h");
  write_file(w / "a" / "skip" / "i.txt", "i");
  write_file(w / "a" / "z" / "j.txt", "j");
  auto walk_to = [&](std::size_t depth) -> std::set<std::string> {
    WalkConfig config(w);
    config.options().git_global = false;
    config.options().require_git = false;
    config.max_depth = depth;
    config.directories_only = true;
    std::set<std::string> seen;
    Walk walk = config.build();
    while (auto item = walk.next()) {
      auto* e = std::get_if<WalkEntry>(&*item);
      if (e == nullptr) {
        seen.insert("error: " + std::get<IgnoreError>(*item).to_string());
        continue;
      }
      seen.insert(rel(w, e->path()) + (e->is_dir() ? "" : " (file)") + (e->error() ? " !" : ""));
    }
    return seen;
  };
  EXPECT_EQ(walk_to(2), (std::set<std::string>{".", "a", "a/b", "a/z"}));
  EXPECT_EQ(walk_to(3), (std::set<std::string>{".", "a", "a/b !", "a/b/e", "a/z"}));
}

// With file_status the status comes from the walk itself (a file removed
// once listed still has it), is the link's own for a symbolic link, and
// matches lstat; without it metadata() looks the path up when asked.
TEST(Walk, ParallelFileStatusReadBesideTheDirectory) {
  TempDir t;
  const fs::path w = t / "ws";
  write_file(w / "a/kept.txt", "12345");
  write_file(w / "a/b/gone.txt", "x");
  fs::create_symlink("kept.txt", w / "a/link");
  for (const bool file_status : {true, false}) {
    if (!fs::exists(w / "a/b/gone.txt")) write_file(w / "a/b/gone.txt", "x");
    WalkConfig config(w);
    config.threads = 3;
    config.file_status = file_status;
    std::mutex mu;
    std::map<std::string, std::optional<struct stat>> seen;
    std::map<std::string, struct stat> expected;
    ClosureVisitorFactory factory([&]() -> VisitFn {
      return [&](WalkItem item, const std::optional<Ignore>&) {
        auto* e = std::get_if<WalkEntry>(&item);
        if (e == nullptr || e->is_dir()) return VisitAction::Continue;
        const std::string name = rel(w, e->path());
        struct stat st {};
        const bool present = ::lstat(e->path_text().c_str(), &st) == 0;
        if (name == "a/b/gone.txt") fs::remove(e->path());
        auto md = e->metadata();
        std::lock_guard lock(mu);
        if (present) expected[name] = st;
        seen[name] = md ? std::optional<struct stat>(*md) : std::nullopt;
        return VisitAction::Continue;
      };
    });
    EXPECT_FALSE(std::move(config.build_parallel()).run(std::make_shared<std::atomic<bool>>(false), factory));
    ASSERT_EQ(seen.size(), 3u) << file_status;
    EXPECT_EQ(seen["a/b/gone.txt"].has_value(), file_status);
    for (const std::string name : {"a/kept.txt", "a/link"}) {
      ASSERT_TRUE(seen[name].has_value()) << name;
      EXPECT_EQ(seen[name]->st_ino, expected[name].st_ino) << name;
      EXPECT_EQ(seen[name]->st_mode, expected[name].st_mode) << name;
      EXPECT_EQ(seen[name]->st_size, expected[name].st_size) << name;
    }
    EXPECT_TRUE(S_ISLNK(seen["a/link"]->st_mode));
  }
}

TEST(Walk, ParallelQuitAndSkip) {
  TempDir t;
  const fs::path w = t / "ws";
  for (int i = 0; i < 50; ++i) write_file(w / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i)), "x");
  WalkConfig config(w);
  config.threads = 4;
  std::atomic<int> visits{0};
  ClosureVisitorFactory quitter([&]() -> VisitFn {
    return [&](WalkItem, const std::optional<Ignore>&) {
      ++visits;
      return VisitAction::Quit;
    };
  });
  auto stop = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(std::move(config.build_parallel()).run(stop, quitter));
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(visits.load(), 1);

  std::atomic<int> files{0}, dirs{0};
  ClosureVisitorFactory skipper([&]() -> VisitFn {
    return [&](WalkItem item, const std::optional<Ignore>& node) {
      auto& e = std::get<WalkEntry>(item);
      if (e.is_dir()) {
        EXPECT_TRUE(node.has_value());
        ++dirs;
        return e.depth() == 0 ? VisitAction::Continue : VisitAction::Skip;
      }
      ++files;
      return VisitAction::Continue;
    };
  });
  EXPECT_FALSE(std::move(config.build_parallel()).run(std::make_shared<std::atomic<bool>>(false), skipper));
  EXPECT_EQ(dirs.load(), 6);
  EXPECT_EQ(files.load(), 0);

  // Roots that all fail: one (seeding) visitor sees the errors, no thread starts.
  WalkConfig missing(t / "missing");
  missing.add_root(t / "missing2");
  std::atomic<int> made{0}, errors{0};
  ClosureVisitorFactory counting([&]() -> VisitFn {
    ++made;
    return [&](WalkItem item, const std::optional<Ignore>&) {
      if (std::holds_alternative<IgnoreError>(item)) ++errors;
      return VisitAction::Continue;
    };
  });
  EXPECT_FALSE(std::move(missing.build_parallel()).run(std::make_shared<std::atomic<bool>>(false), counting));
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(errors.load(), 2);

  ClosureVisitorFactory thrower([&]() -> VisitFn {
    return [&](WalkItem, const std::optional<Ignore>&) -> VisitAction { throw std::runtime_error("boom"); };
  });
  auto failure = std::move(config.build_parallel()).run(std::make_shared<std::atomic<bool>>(false), thrower);
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("boom"), std::string::npos);
}

// Down a deep chain the directories let go are closed by threads waiting
// for work: whether the walk ends, quits or throws, every descriptor it
// opened is closed when it returns.
TEST(Walk, ParallelWalkLeavesNoDescriptorOpen) {
  TempDir t;
  fs::path dir = t / "ws";
  for (int level = 0; level < 400; ++level) {
    dir /= "d";
    write_file(dir / "f", "x");
  }
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  WalkConfig config(t / "ws");
  config.threads = 2;
  std::atomic<int> files{0};
  ClosureVisitorFactory counting([&]() -> VisitFn {
    return [&](WalkItem item, const std::optional<Ignore>&) {
      if (const auto* e = std::get_if<WalkEntry>(&item); e && !e->is_dir()) ++files;
      return VisitAction::Continue;
    };
  });
  ClosureVisitorFactory quitting([&]() -> VisitFn {
    return [&](WalkItem item, const std::optional<Ignore>&) {
      const auto* e = std::get_if<WalkEntry>(&item);
      return e && e->depth() == 200 ? VisitAction::Quit : VisitAction::Continue;
    };
  });
  ClosureVisitorFactory throwing([&]() -> VisitFn {
    return [&](WalkItem item, const std::optional<Ignore>&) -> VisitAction {
      const auto* e = std::get_if<WalkEntry>(&item);
      if (e && e->depth() == 300) throw std::runtime_error("deep");
      return VisitAction::Continue;
    };
  });
  const auto before = open_descriptors();
  EXPECT_FALSE(std::move(config.build_parallel()).run(std::make_shared<std::atomic<bool>>(false), counting));
  EXPECT_EQ(files.load(), 400);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(std::move(config.build_parallel()).run(std::make_shared<std::atomic<bool>>(false), quitting));
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(std::move(config.build_parallel()).run(std::make_shared<std::atomic<bool>>(false), throwing));
  EXPECT_EQ(open_descriptors(), before);
}

TEST(Walk, RootGivenAsSymbolicLink) {
  TempDir t;
  write_file(t / "real" / "a.txt", "x");
  write_file(t / "real" / "sub" / "b.txt", "x");
  fs::create_symlink(t / "real", t / "link");
  WalkConfig config(t / "link");
  config.options().git_global = false;
  const std::set<std::string> expected = {"a.txt", "sub/b.txt"};
  EXPECT_EQ(serial_files(config, t / "link"), expected);
  EXPECT_EQ(parallel_files(config, t / "link"), expected);
}

// Whatever the rules re-include, no walk enters a directory named ".git",
// the workspace's own or a nested repository's.
TEST(Walk, GitDirectoriesAreNeverWalked) {
  TempDir t;
  const fs::path w = t / "ws";
  ASSERT_EQ(std::system(("git init -q " + shell_quote(w.string()) + " && git init -q " +
                         shell_quote((w / "nested").string())).c_str()), 0);
  write_file(w / "a.txt", "x");
  write_file(w / "nested" / "b.txt", "x");
  write_file(w / "d" / ".git" / "c.txt", "x");  // not a repository, still git's
  write_file(w / "d" / "e.txt", "x");
  const std::set<std::string> expected = {".gitignore", "a.txt", "d/e.txt", "nested/b.txt"};
  for (const char* rules : {"!.git\n", "!*\n!.*\n", "!.git/\n!.git/**\n"}) {
    SCOPED_TRACE(rules);
    write_file(w / ".gitignore", rules);
    WalkConfig config(w);
    config.options().hidden = false;
    config.options().git_global = false;
    config.add_ignore(*[&] {
      GitignoreMatcherBuilder b(w);
      (void)b.add_line(std::nullopt, ".git/");
      return b.build();
    }());
    EXPECT_EQ(serial_files(config, w), expected);
    EXPECT_EQ(parallel_files(config, w), expected);
    auto [node, err] = Ignore::build_root(config.ignore_settings).add_child(w);
    EXPECT_TRUE(node.matched((w / ".git").string(), true).is_ignore());
    EXPECT_TRUE(node.matched((w / "d/.git").string(), true).is_ignore());
  }
}

// The global excludes file's lines are relative to the top of the worktree
// that holds a path, as git reads them, whether the walk starts there, in
// a directory below it, or above it.
TEST(Walk, GlobalExcludesLinesAreRelativeToTheWorktreeTop) {
  TempDir t;
  const fs::path outer = t / "outer";
  const fs::path w = outer / "ws";
  ASSERT_EQ(std::system(("git init -q " + shell_quote(w.string())).c_str()), 0);
  fs::create_directories(t / "home");
  write_file(t / "home" / ".gitconfig", "[core]\n\texcludesfile = ~/global-ignore\n");
  write_file(t / "home" / "global-ignore", "sub/x\n/top\n");
  for (const char* f : {"sub/x", "sub/y", "a/sub/x", "top", "a/top"}) write_file(w / f, "x");
  EnvGuard home("HOME"), xdg("XDG_CONFIG_HOME");
  home.set((t / "home").string());
  xdg.set((t / "home" / ".config").string());
  const std::set<std::string> kept = {"sub/y", "a/sub/x", "a/top"};
  EXPECT_EQ(lines_of(git(w, "ls-files -o --exclude-standard", t)), kept);
  EXPECT_EQ(serial_files(WalkConfig(w), w), kept);
  EXPECT_EQ(parallel_files(WalkConfig(w), w), kept);
  // Walked from below the top and from above it.
  EXPECT_EQ(serial_files(WalkConfig(w / "sub"), w), (std::set<std::string>{"sub/y"}));
  WalkConfig from_above(outer);
  from_above.options().require_git = false;
  EXPECT_EQ(serial_files(from_above, w), kept);
}
