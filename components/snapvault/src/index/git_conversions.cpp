#include "snapvault/index/git_conversions.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "dorvilignore/git_config.hpp"
#include "ignore/global_excludes.hpp"

namespace snapvault::index {
namespace {

namespace fs = std::filesystem;
using attributes::Attr;
using attributes::Value;

constexpr std::string_view kAttributesFile = ".gitattributes";
constexpr std::string_view kSystemAttributes = "/etc/gitattributes";
// git ignores attribute files this large.
constexpr off_t kMaxAttributesSize = 100 * 1024 * 1024;

bool is_true(std::string_view value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "true" || lower == "yes" || lower == "on" || lower == "1";
}

// git's reading of `core.autocrlf`; a value git would refuse counts as true,
// which only costs reads.
GitConversions::AutoCrlf autocrlf_of(const std::optional<std::optional<std::string>>& setting) {
  using AutoCrlf = GitConversions::AutoCrlf;
  if (!setting) return AutoCrlf::False;
  if (!*setting) return AutoCrlf::True;
  std::string value = **setting;
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  if (value == "input") return AutoCrlf::Input;
  if (value.empty() || value == "false" || value == "no" || value == "off") return AutoCrlf::False;
  char* end = nullptr;
  const long number = std::strtol(value.c_str(), &end, 10);
  if (end != value.c_str() && *end == '\0') return number != 0 ? AutoCrlf::True : AutoCrlf::False;
  return AutoCrlf::True;
}

std::optional<fs::path> global_attributes_path(const dorvilignore::GitConfig& config) {
  if (auto setting = config.last("core", "attributesfile"); setting && *setting && !(*setting)->empty()) {
    const std::string& value = **setting;
    if (value.starts_with('~') && (value.size() == 1 || value[1] == '/')) {
      auto home = ::ignore::home_directory();
      if (!home) return std::nullopt;
      return fs::path(home->native() + value.substr(1));
    }
    return fs::path(value);
  }
  auto config_dir = ::ignore::config_directory();
  if (!config_dir) return std::nullopt;
  return *config_dir / "git" / "attributes";
}

// A top-level file outside the worktree: empty when it cannot be read.
attributes::ParsedFile read_outside_file(const fs::path& path) {
  auto file = io::open_for_reading(path);
  if (!file) return {};
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0 || st.st_size >= kMaxAttributesSize) return {};
  auto text = io::read_to_end(file->fd());
  if (!text) return {};
  return attributes::parse_attribute_file(*text, true);
}

// A worktree ".gitattributes": none when it is not there at all; empty when
// it is there but cannot be read.
std::optional<attributes::ParsedFile> read_worktree_file(const io::WorktreeRoot& root, const std::string& dir) {
  const std::string path = dir.empty() ? std::string(kAttributesFile) : dir + "/" + std::string(kAttributesFile);
  auto file = root.open(path, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (file.error() == ENOENT || file.error() == ENOTDIR) return std::nullopt;
    return attributes::ParsedFile{};
  }
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= kMaxAttributesSize)
    return attributes::ParsedFile{};
  auto text = io::read_to_end(file->fd());
  if (!text) return attributes::ParsedFile{};
  return attributes::parse_attribute_file(*text, dir.empty());
}

std::string directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

enum class LineEnds : std::uint8_t { Undefined, Binary, Text };

LineEnds line_ends_of(const Value& value) {
  switch (value.state) {
    case Value::State::Set: return LineEnds::Text;
    case Value::State::Unset: return LineEnds::Binary;
    case Value::State::String: return value.text == "auto" || value.text == "input" ? LineEnds::Text : LineEnds::Undefined;
    case Value::State::Unspecified: break;
  }
  return LineEnds::Undefined;
}

}  // namespace

bool converts_with(const attributes::Values& values, GitConversions::AutoCrlf autocrlf) {
  const auto& at = [&](Attr attr) -> const Value& { return values[static_cast<std::size_t>(attr)]; };
  if (at(Attr::Filter).state == Value::State::String) return true;
  if (at(Attr::Ident).state == Value::State::Set) return true;
  if (at(Attr::WorkingTreeEncoding).state == Value::State::String && !at(Attr::WorkingTreeEncoding).text.empty())
    return true;
  LineEnds ends = line_ends_of(at(Attr::Text));
  if (ends == LineEnds::Undefined) ends = line_ends_of(at(Attr::Crlf));
  if (ends == LineEnds::Binary) return false;
  if (ends == LineEnds::Text) return true;
  const Value& eol = at(Attr::Eol);
  if (eol.state == Value::State::String && (eol.text == "lf" || eol.text == "crlf")) return true;
  return autocrlf != GitConversions::AutoCrlf::False;
}

GitConversions GitConversions::load(const Repository& repository, const GitIndex& index) {
  GitConversions out;
  out.worktree_ = io::WorktreeRoot(repository.worktree);
  auto config = dorvilignore::assemble_repository_config(repository.common_dir);
  if (!config) {
    out.unknown_config_ = true;
    return out;
  }
  out.autocrlf_ = autocrlf_of(config->last("core", "autocrlf"));
  if (auto ignore_case = config->last("core", "ignorecase")) out.ignore_case_ = dorvilignore::config_bool(*ignore_case);

  for (const auto& entry : index.entries) {
    const std::string_view path = index.path_of(entry);
    if (path == kAttributesFile) out.tracked_dirs_.insert(std::string());
    else if (path.ends_with(kAttributesFile) && path[path.size() - kAttributesFile.size() - 1] == '/')
      out.tracked_dirs_.insert(std::string(path.substr(0, path.size() - kAttributesFile.size() - 1)));
  }

  const attributes::ParsedFile info = read_outside_file(repository.common_dir / "info" / "attributes");
  attributes::ParsedFile global;
  if (auto path = global_attributes_path(*config)) global = read_outside_file(*path);
  attributes::ParsedFile system;
  if (const char* off = std::getenv("GIT_ATTR_NOSYSTEM"); off == nullptr || !is_true(off))
    system = read_outside_file(fs::path(kSystemAttributes));
  const std::optional<attributes::ParsedFile> root = read_worktree_file(out.worktree_, std::string());
  const attributes::ParsedFile none;
  out.macros_ = std::make_unique<attributes::MacroTable>(
      std::vector<const attributes::ParsedFile*>{&info, root ? &*root : &none, &global, &system});
  out.info_ = attributes::CompiledFrame::compile(info, "", *out.macros_, out.ignore_case_);
  out.global_ = attributes::CompiledFrame::compile(global, "", *out.macros_, out.ignore_case_);
  out.system_ = attributes::CompiledFrame::compile(system, "", *out.macros_, out.ignore_case_);
  DirectoryFrame root_frame;
  if (root) root_frame.frame = attributes::CompiledFrame::compile(*root, "", *out.macros_, out.ignore_case_);
  else root_frame.unknown = out.tracked_dirs_.contains(std::string());
  out.directories_.emplace(std::string(), std::move(root_frame));
  out.stack_ = std::make_unique<attributes::AttributeStack>(*out.macros_);
  return out;
}

const GitConversions::DirectoryFrame& GitConversions::directory_frame(const std::string& dir) {
  if (auto found = directories_.find(dir); found != directories_.end()) return found->second;
  DirectoryFrame loaded;
  if (auto file = read_worktree_file(worktree_, dir))
    loaded.frame = attributes::CompiledFrame::compile(*file, dir + "/", *macros_, ignore_case_);
  else
    loaded.unknown = tracked_dirs_.contains(dir);
  return directories_.emplace(dir, std::move(loaded)).first->second;
}

bool GitConversions::frames_for(std::string_view path) {
  std::string dir = directory_of(path);
  if (dir == last_dir_) return last_known_;
  frames_.clear();
  frames_.push_back(info_.get());
  last_known_ = true;
  for (std::string at = dir;;) {
    const DirectoryFrame& frame = directory_frame(at);
    if (frame.unknown) last_known_ = false;
    frames_.push_back(frame.frame.get());
    if (at.empty()) break;
    at = directory_of(at);
  }
  frames_.push_back(global_.get());
  frames_.push_back(system_.get());
  last_dir_ = std::move(dir);
  return last_known_;
}

std::optional<attributes::Values> GitConversions::attributes(std::string_view path) {
  if (unknown_config_ || !frames_for(path)) return std::nullopt;
  return stack_->resolve(path, frames_);
}

bool GitConversions::converts(std::string_view path) {
  const auto values = attributes(path);
  return !values || converts_with(*values, autocrlf_);
}

}  // namespace snapvault::index
