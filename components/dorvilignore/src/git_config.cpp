#include "dorvilignore/git_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>

#include "ignore/glob.hpp"
#include "ignore/global_excludes.hpp"

namespace dorvilignore {

namespace fs = std::filesystem;

namespace {

// Includes within git's depth can still fan out to more files than any
// configuration holds; past this many the walk fails instead of going on
// (git would still be reading them).
constexpr int kMaxConfigFiles = 4096;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool equals_icase(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The whole of a regular file. Configuration paths come from the files
// themselves (include.path), so a FIFO or a device such as /dev/zero is
// refused rather than waited on or read without end.
std::optional<std::string> read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

class Parser {
 public:
  // `fold`: section names, keys and old-style subsections in lower case, as
  // git compares them; otherwise as spelled in the text.
  Parser(const std::string& text, bool fold) : t_(text), fold_(fold) {}

  std::expected<GitConfig, Error> parse() {
    GitConfig out;
    while (skip_blank_and_comments()) {
      char c = t_[i_];
      if (c == '[') {
        auto section = parse_header();
        if (!section) return std::unexpected(section.error());
        out.sections.push_back(std::move(*section));
        continue;
      }
      if (out.sections.empty()) return std::unexpected(Error{"config: key outside of any section at line " + line()});
      auto entry = parse_entry();
      if (!entry) return std::unexpected(entry.error());
      out.sections.back().entries.push_back(std::move(*entry));
    }
    return out;
  }

 private:
  std::string line() const { return std::to_string(1 + std::count(t_.begin(), t_.begin() + static_cast<long>(i_), '\n')); }

  bool skip_blank_and_comments() {
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '#' || c == ';') {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      } else {
        return true;
      }
    }
    return false;
  }

  std::expected<ConfigSection, Error> parse_header() {
    ++i_;  // '['
    std::string name;
    while (i_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[i_])) || t_[i_] == '-' || t_[i_] == '.'))
      name += t_[i_++];
    ConfigSection s;
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
    if (i_ < t_.size() && t_[i_] == '"') {
      ++i_;
      std::string sub;
      while (i_ < t_.size() && t_[i_] != '"') {
        if (t_[i_] == '\n') return std::unexpected(Error{"config: bad section header at line " + line()});
        if (t_[i_] == '\\' && i_ + 1 < t_.size()) ++i_;
        sub += t_[i_++];
      }
      if (i_ >= t_.size()) return std::unexpected(Error{"config: bad section header at line " + line()});
      ++i_;
      s.subsection = sub;
    } else if (auto dot = name.find('.'); dot != std::string::npos) {
      s.subsection = folded(name.substr(dot + 1));
      name = name.substr(0, dot);
    }
    if (i_ >= t_.size() || t_[i_] != ']' || name.empty())
      return std::unexpected(Error{"config: bad section header at line " + line()});
    ++i_;
    s.name = folded(name);
    return s;
  }

  std::expected<std::pair<std::string, std::optional<std::string>>, Error> parse_entry() {
    std::string key;
    while (i_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[i_])) || t_[i_] == '-')) key += t_[i_++];
    if (key.empty() || !std::isalpha(static_cast<unsigned char>(key[0])))
      return std::unexpected(Error{"config: bad key at line " + line()});
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
    if (i_ >= t_.size() || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '#' || t_[i_] == ';') {
      while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      return std::make_pair(folded(key), std::optional<std::string>());
    }
    if (t_[i_] != '=') return std::unexpected(Error{"config: bad key at line " + line()});
    ++i_;
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
    std::string value;
    std::size_t kept = 0;  // length without trailing unquoted white space
    bool quoted = false;
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == '\n' && !quoted) break;
      if (c == '\n') return std::unexpected(Error{"config: unterminated quote at line " + line()});
      if (!quoted && (c == '#' || c == ';')) {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
        break;
      }
      ++i_;
      if (c == '"') {
        quoted = !quoted;
        kept = value.size();
        continue;
      }
      if (c == '\\') {
        if (i_ >= t_.size()) return std::unexpected(Error{"config: bad escape at line " + line()});
        char e = t_[i_++];
        if (e == '\n') continue;  // line continuation
        if (e == '\r' && i_ < t_.size() && t_[i_] == '\n') {
          ++i_;
          continue;
        }
        switch (e) {
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case 'b': if (!value.empty()) value.pop_back(); break;
          case '"': case '\\': value += e; break;
          default: return std::unexpected(Error{"config: bad escape at line " + line()});
        }
        kept = value.size();
        continue;
      }
      value += c;
      if (quoted || (c != ' ' && c != '\t' && c != '\r')) kept = value.size();
    }
    if (quoted) return std::unexpected(Error{"config: unterminated quote at line " + line()});
    value.resize(kept);
    return std::make_pair(folded(key), std::optional<std::string>(value));
  }

  std::string folded(std::string_view s) const { return fold_ ? lower(s) : std::string(s); }

  const std::string& t_;
  const bool fold_;
  std::size_t i_ = 0;
};

bool gitdir_condition_holds(std::string pattern, bool icase, const fs::path& including_file,
                            const fs::path& git_dir) {
  if (pattern.starts_with("./")) pattern = (including_file.parent_path() / pattern.substr(2)).string();
  else if (pattern == "~" || pattern.starts_with("~/")) pattern = expand_config_path(pattern).string();
  if (!pattern.starts_with('/')) pattern = "**/" + pattern;
  if (pattern.ends_with('/')) pattern += "**";
  auto glob = ignore::compile_glob(pattern, ignore::GlobOptions{icase});
  if (!glob) return false;
  ignore::GlobSetBuilder b;
  b.add(*glob);
  auto set = b.build();
  if (!set) return false;
  std::string dir = git_dir.lexically_normal().string();
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  if (set->is_match(dir)) return true;
  std::error_code ec;
  auto real = fs::canonical(git_dir, ec);
  return !ec && set->is_match(real.string());
}

}  // namespace

std::optional<std::optional<std::string>> GitConfig::last(std::string_view section, std::string_view key) const {
  std::optional<std::optional<std::string>> out;
  for (const auto& s : sections) {
    if (!equals_icase(s.name, section) || s.subsection) continue;
    for (const auto& [k, v] : s.entries)
      if (equals_icase(k, key)) out = v;
  }
  return out;
}

bool GitConfig::has_section(std::string_view name) const {
  return std::any_of(sections.begin(), sections.end(), [&](const ConfigSection& s) { return equals_icase(s.name, name); });
}

void GitConfig::append(GitConfig other) {
  for (auto& s : other.sections) sections.push_back(std::move(s));
}

bool config_bool(const std::optional<std::string>& value) {
  if (!value) return true;
  std::string v = lower(*value);
  return v == "true" || v == "yes" || v == "on" || v == "1";
}

fs::path expand_config_path(const std::string& value) {
  if (value == "~" || value.starts_with("~/")) {
    if (auto home = ignore::home_directory()) return fs::path(home->native() + value.substr(1));
  }
  return fs::path(value);
}

ConfigIncludeWalk::ConfigIncludeWalk(ConfigFileReader read, std::optional<fs::path> git_dir, bool every_include_if)
    : read_(std::move(read)), git_dir_(std::move(git_dir)), every_include_if_(every_include_if) {}

std::expected<void, IncludeWalkError> ConfigIncludeWalk::read_file(const fs::path& file) { return read_at(file, 0); }

std::expected<void, IncludeWalkError> ConfigIncludeWalk::read_at(const fs::path& file, int depth) {
  if (++files_ > kMaxConfigFiles)
    return std::unexpected(IncludeWalkError{IncludeWalkError::Kind::TooManyFiles,
                                            {"too many configuration files included, the last " + file.string()}});
  auto text = read_(file);
  if (!text) return std::unexpected(IncludeWalkError{IncludeWalkError::Kind::Reader, std::move(text.error())});
  if (!*text) return {};
  return read_text(**text, file, depth);
}

std::vector<fs::path> ConfigIncludeWalk::includes_of(const ConfigSection& section, const fs::path& file) const {
  bool follow = section.name == "include" && !section.subsection;
  if (section.name == "includeif" && section.subsection) {
    const std::string& cond = *section.subsection;
    if (every_include_if_) follow = true;
    else if (!git_dir_) follow = false;
    else if (cond.starts_with("gitdir:")) follow = gitdir_condition_holds(cond.substr(7), false, file, *git_dir_);
    else if (cond.starts_with("gitdir/i:")) follow = gitdir_condition_holds(cond.substr(9), true, file, *git_dir_);
  }
  std::vector<fs::path> out;
  if (!follow) return out;
  for (const auto& [key, value] : section.entries) {
    if (key != "path" || !value || value->empty()) continue;
    fs::path named = expand_config_path(*value);
    out.push_back(named.is_relative() ? file.parent_path() / named : named);
  }
  return out;
}

std::expected<void, IncludeWalkError> ConfigIncludeWalk::read_text(const std::string& text, const fs::path& file,
                                                                   int depth) {
  auto parsed = Parser(text, true).parse();
  if (!parsed) return std::unexpected(IncludeWalkError{IncludeWalkError::Kind::Parse, std::move(parsed.error())});
  for (auto& section : parsed->sections) {
    std::vector<fs::path> includes = includes_of(section, file);
    config_.sections.push_back(std::move(section));
    for (const fs::path& include : includes) {
      if (depth >= kMaxDepth) {
        // git counts an include only once it finds the file there (one it
        // may read): a missing one is passed over even this deep, and
        // nothing past the limit is opened.
        if (::access(include.c_str(), R_OK) != 0) continue;
        return std::unexpected(IncludeWalkError{
            IncludeWalkError::Kind::TooDeep,
            {"exceeded maximum include depth (" + std::to_string(kMaxDepth) + ") while including " +
             include.string() + " from " + file.string()}});
      }
      if (auto read = read_at(include, depth + 1); !read) return read;
    }
  }
  return {};
}

namespace {

// This reader's files: regular files only, anything else passed over like
// a missing file (no wait for a writer, no read without end).
std::expected<std::optional<std::string>, Error> read_regular_file(const fs::path& file) { return read_file(file); }

}  // namespace

std::expected<GitConfig, Error> parse_git_config(const std::string& text, const fs::path& file,
                                                 const std::optional<fs::path>& git_dir, bool resolve_includes,
                                                 int depth) {
  if (!resolve_includes) return Parser(text, true).parse();
  ConfigIncludeWalk walk(read_regular_file, git_dir, false);
  if (auto read = walk.read_text(text, file, depth); !read) return std::unexpected(std::move(read.error().error));
  return std::move(walk.config());
}

std::expected<GitConfig, Error> parse_git_config_raw(const std::string& text) { return Parser(text, false).parse(); }

std::expected<GitConfig, Error> read_git_config_file(const fs::path& file, const std::optional<fs::path>& git_dir,
                                                     bool resolve_includes) {
  auto text = read_file(file);
  if (!text) return std::unexpected(Error{"cannot read " + file.string()});
  return parse_git_config(*text, file, git_dir, resolve_includes);
}

std::expected<GitConfig, Error> assemble_repository_config(const fs::path& git_dir) {
  // Global files: system (unless switched off), XDG, home.
  std::vector<fs::path> global_files;
  if (!std::getenv("GIT_CONFIG_NOSYSTEM")) global_files.emplace_back("/etc/gitconfig");
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) global_files.push_back(fs::path(xdg) / "git/config");
  else if (auto home = ignore::home_directory()) global_files.push_back(*home / ".config/git/config");
  if (auto home = ignore::home_directory()) global_files.push_back(*home / ".gitconfig");
  GitConfig merged;
  for (const auto& f : global_files) {
    std::error_code ec;
    if (!fs::exists(f, ec)) continue;
    auto cfg = read_git_config_file(f, git_dir, true);
    if (!cfg) return cfg;
    merged.append(std::move(*cfg));
  }
  auto repo = read_git_config_file(git_dir / "config", git_dir, true);
  if (!repo) return repo;
  bool worktree_config = false;
  if (auto v = repo->last("extensions", "worktreeconfig")) worktree_config = config_bool(*v);
  merged.append(std::move(*repo));
  if (worktree_config) {
    std::error_code ec;
    if (fs::exists(git_dir / "config.worktree", ec)) {
      auto wt = read_git_config_file(git_dir / "config.worktree", git_dir, true);
      if (!wt) return wt;
      merged.append(std::move(*wt));
    }
  }
  if (const char* count_text = std::getenv("GIT_CONFIG_COUNT"); count_text && *count_text) {
    char* end = nullptr;
    long count = std::strtol(count_text, &end, 10);
    if (*end != '\0' || count < 0) return std::unexpected(Error{"bogus count in GIT_CONFIG_COUNT"});
    for (long i = 0; i < count; ++i) {
      const char* key = std::getenv(("GIT_CONFIG_KEY_" + std::to_string(i)).c_str());
      const char* value = std::getenv(("GIT_CONFIG_VALUE_" + std::to_string(i)).c_str());
      if (!key || !value) return std::unexpected(Error{"missing config key or value in GIT_CONFIG_KEY/VALUE"});
      std::string_view k(key);
      auto first = k.find('.'), last = k.rfind('.');
      if (first == std::string_view::npos || first == 0 || last + 1 >= k.size())
        return std::unexpected(Error{"invalid config key in GIT_CONFIG_KEY"});
      ConfigSection s;
      s.name = lower(k.substr(0, first));
      if (last != first) s.subsection = std::string(k.substr(first + 1, last - first - 1));
      s.entries.emplace_back(lower(k.substr(last + 1)), std::string(value));
      merged.sections.push_back(std::move(s));
    }
  }
  return merged;
}

}  // namespace dorvilignore
