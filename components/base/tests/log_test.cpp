#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/dev_log.hpp"
#include "base/log.hpp"
#include "base/log_file.hpp"
#include "base/log_filter.hpp"

namespace fs = std::filesystem;
using namespace base::log;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "logtest.XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Filter parse_quiet(std::string_view directives) {
  return Filter::parse(directives, "error", [](std::string_view) {});
}

std::shared_ptr<FileDispatcher> file_dispatcher(const fs::path& file, std::string_view directives) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  return std::make_shared<FileDispatcher>(fd, parse_quiet(directives));
}

}  // namespace

TEST(Log, DisabledEventsAreCheapAndSilent) {
  // Installing any dispatcher raises the process-wide level for good.
  if (detail::g_max_level.load() != 0) GTEST_SKIP() << "a dispatcher was installed earlier in this process";
  EXPECT_FALSE(base::log::enabled(base::log::Level::Error, "varno::query"));
  int evaluated = 0;
  LOG_DEBUG("varno::query", "never", {"n", ++evaluated});
  EXPECT_EQ(evaluated, 0);
  base::log::Span span("varno::query", "run_index_query", {{"workspace", "/w"}});
  LOG_INFO("varno::query", "plain");
}

TEST(LogFilter, DecidesByMostSpecificDirective) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool expected;
  };
  const Case cases[] = {
      {"", Level::Error, "a", true},  // the fallback
      {"", Level::Warn, "a", false},
      {"info", Level::Info, "workspace_native::init", true},
      {"info", Level::Debug, "workspace_native::init", false},
      {"INFO", Level::Info, "x", true},
      {"varno=debug", Level::Debug, "varno::query", true},
      {"varno=debug", Level::Error, "merkle_tree", false},
      {"warn,varno::query=trace", Level::Trace, "varno::query::plan", true},
      {"warn,varno::query=trace", Level::Info, "varno::index", false},
      {"trace,varno=off", Level::Error, "varno::query", false},
      {"varno", Level::Trace, "varno::query", true},
      {"info,,", Level::Info, "x", true},
  };
  for (const Case& c : cases) {
    Filter f = parse_quiet(c.directives);
    EXPECT_EQ(f.enabled(c.level, c.target, {}, nullptr), c.expected)
        << "directives '" << c.directives << "' level " << level_name(c.level) << " target " << c.target;
  }
}

TEST(LogFilter, ReportsInvalidPiecesAndSkipsEmptyOnes) {
  std::vector<std::string> reports;
  auto report = [&](std::string_view r) { reports.emplace_back(r); };
  Filter f = Filter::parse("info,,", "error", report);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(f.max_level(), 3);

  reports.clear();
  f = Filter::parse("bogus level,a=loud,[unclosed", "error", report);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_NE(reports[0].find("bogus level"), std::string::npos);
  EXPECT_NE(reports[1].find("a=loud"), std::string::npos);
  // Nothing survived: the fallback applies.
  EXPECT_EQ(f.max_level(), 1);
  EXPECT_TRUE(f.enabled(Level::Error, "x", {}, nullptr));

  reports.clear();
  f = Filter::parse("debug,nope!=info", "error", report);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_TRUE(f.enabled(Level::Debug, "x", {}, nullptr));  // no "error" default added
}

TEST(LogFile, WritesMultiLineRecordsWithSpansAndNoColour) {
  TempDir dir;
  fs::path file = dir.path / "out.log";
  {
    DefaultGuard guard(file_dispatcher(file, "info"));
    Span outer("varno::query", "run_index_query", {{"workspace", "/w"}, {"n", 3}});
    LOG_INFO("varno::query", "planned", {"grams", 12}, {"exact", true});
    LOG_DEBUG("varno::query", "filtered out");
  }
  std::string text = read_all(file);
  // new, the event, close; each record ends with a blank line.
  std::regex head(R"(  \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO varno::query: planned, grams: 12, exact: true\n)"
                  R"(    at components/base/tests/log_test\.cpp:\d+\n)"
                  R"(    in varno::query::run_index_query with workspace: /w, n: 3\n\n)");
  EXPECT_TRUE(std::regex_search(text, head)) << text;
  EXPECT_NE(text.find("INFO varno::query: new\n"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(close, time\.busy: [0-9.]+(ns|µs|ms|s), time\.idle: 0ns)")))
      << text;
  EXPECT_EQ(text.find("filtered out"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(LogFile, SpanConditionEnablesEventsInsideTheSpan) {
  TempDir dir;
  fs::path file = dir.path / "out.log";
  {
    DefaultGuard guard(file_dispatcher(file, "warn,[run_index_query{workspace=/w}]=debug"));
    LOG_DEBUG("varno::query", "outside");
    {
      Span other("varno::query", "run_index_query", {{"workspace", "/other"}});
      LOG_DEBUG("varno::query", "other workspace");
    }
    Span s("varno::query", "run_index_query", {{"workspace", "/w"}});
    LOG_DEBUG("varno::query", "inside");
  }
  std::string text = read_all(file);
  EXPECT_EQ(text.find("outside"), std::string::npos);
  EXPECT_EQ(text.find("other workspace"), std::string::npos);
  EXPECT_NE(text.find("inside"), std::string::npos);
}

TEST(LogFile, ConcurrentRecordsStayWhole) {
  TempDir dir;
  fs::path file = dir.path / "out.log";
  auto d = file_dispatcher(file, "info");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([d, t] {
      DefaultGuard guard(d);
      for (int i = 0; i < 200; ++i) LOG_INFO("t", "record", {"thread", t}, {"i", i});
    });
  }
  for (auto& t : threads) t.join();
  std::string text = read_all(file);
  std::regex record(R"(  \S+  INFO t: record, thread: \d, i: \d+\n    at \S+\n\n)");
  auto begin = std::sregex_iterator(text.begin(), text.end(), record);
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 1600);
}

TEST(LogFile, ThreadDefaultIsRestored) {
  TempDir dir;
  auto a = file_dispatcher(dir.path / "a.log", "info");
  auto b = file_dispatcher(dir.path / "b.log", "info");
  {
    DefaultGuard ga(a);
    {
      DefaultGuard gb(b);
      LOG_INFO("t", "to b");
    }
    LOG_INFO("t", "to a");
  }
  LOG_INFO("t", "nowhere");
  EXPECT_NE(read_all(dir.path / "b.log").find("to b"), std::string::npos);
  std::string at = read_all(dir.path / "a.log");
  EXPECT_NE(at.find("to a"), std::string::npos);
  EXPECT_EQ(at.find("to b"), std::string::npos);
  EXPECT_EQ(at.find("nowhere"), std::string::npos);
}

TEST(DevLog, ModeAndPath) {
  EXPECT_TRUE(development_mode("development"));
  for (const char* v : {"Development", "development ", "production", ""})
    EXPECT_FALSE(development_mode(v)) << v;
  EXPECT_FALSE(development_mode(nullptr));

  EXPECT_EQ(dev_log_path(nullptr, 1700000000, 42), "/tmp/dorvil_retrieval.0000001700000000.42.log");
  EXPECT_EQ(dev_log_path("", 1700000000, 42), "dorvil_retrieval.0000001700000000.42.log");
  EXPECT_EQ(dev_log_path("/x/", 5, 7), "/x/dorvil_retrieval.0000000000000005.7.log");
  EXPECT_EQ(dev_log_path("/x", 5, 7), "/x/dorvil_retrieval.0000000000000005.7.log");
}

TEST(DevLog, OpensSafely) {
  TempDir dir;
  fs::path file = dir.path / "log";
  auto fd = open_dev_log(file.string());
  ASSERT_TRUE(fd.has_value()) << fd.error();
  ASSERT_EQ(::write(*fd, "one\n", 4), 4);
  ::close(*fd);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fd = open_dev_log(file.string());  // appends, never truncates
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(::write(*fd, "two\n", 4), 4);
  ::close(*fd);
  EXPECT_EQ(read_all(file), "one\ntwo\n");

  // A planted symbolic link is not followed, and its target stays untouched.
  fs::path target = dir.path / "target";
  std::ofstream(target) << "secret";
  fs::create_symlink(target, dir.path / "link");
  EXPECT_FALSE(open_dev_log((dir.path / "link").string()).has_value());
  EXPECT_EQ(read_all(target), "secret");

  // Neither a FIFO nor a directory is accepted, and opening one does not block.
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(open_dev_log((dir.path / "fifo").string()).has_value());
  EXPECT_FALSE(open_dev_log(dir.path.string()).has_value());
  EXPECT_FALSE(open_dev_log((dir.path / "missing" / "log").string()).has_value());
}
