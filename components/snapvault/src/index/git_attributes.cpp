#include "snapvault/index/git_attributes.hpp"

#include <algorithm>

#include "tolmek_util/attr_file.hpp"

namespace snapvault::index::attributes {
namespace {

constexpr std::string_view kBlank = " \t\r\n";
constexpr std::string_view kMacroPrefix = "[attr]";
constexpr std::size_t kMaxLineLength = 2048;

std::string_view skip_blanks(std::string_view text) {
  const std::size_t start = text.find_first_not_of(kBlank);
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

std::string_view token_of(std::string_view text) { return text.substr(0, text.find_first_of(kBlank)); }

bool valid_name(std::string_view name) {
  if (name.empty() || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
  });
}

// The assignments of a line after its pattern; none when one of them names
// an attribute git refuses (the whole line is then dropped).
std::optional<std::vector<Assignment>> parse_assignments(std::string_view states) {
  std::vector<Assignment> out;
  for (states = skip_blanks(states); !states.empty(); states = skip_blanks(states.substr(token_of(states).size()))) {
    std::string_view token = token_of(states);
    const std::size_t equals = token.find('=');
    std::string_view name = token.substr(0, equals);
    Value value;
    if (name.starts_with('-') || name.starts_with('!')) {
      value.state = name[0] == '-' ? Value::State::Unset : Value::State::Unspecified;
      name.remove_prefix(1);
    } else if (equals == std::string_view::npos) {
      value.state = Value::State::Set;
    } else {
      value.state = Value::State::String;
      value.text = std::string(token.substr(equals + 1));
    }
    if (!valid_name(name)) return std::nullopt;
    out.push_back({std::string(name), std::move(value)});
  }
  return out;
}

void parse_line(std::string_view line, bool macros_allowed, ParsedFile& out) {
  const std::string_view start = skip_blanks(line);
  if (start.empty() || start[0] == '#' || line.size() >= kMaxLineLength) return;
  std::string token;
  std::string_view states;
  std::optional<std::pair<std::string, std::string_view>> quoted;
  if (start[0] == '"') quoted = tolmek_util::attr_file::unquote_c_style(start);
  if (quoted) {
    token = std::move(quoted->first);
    states = quoted->second;
  } else {
    token = std::string(token_of(start));
    states = start.substr(token.size());
  }
  if (token.size() > kMacroPrefix.size() && token.starts_with(kMacroPrefix)) {
    if (!macros_allowed) return;
    const std::string_view rest = skip_blanks(std::string_view(token).substr(kMacroPrefix.size()));
    const std::string_view name = token_of(rest);
    if (!valid_name(name)) return;
    auto assignments = parse_assignments(states);
    if (!assignments) return;
    out.macros.push_back({std::string(name), std::move(*assignments)});
    return;
  }
  if (token.starts_with('!')) return;  // git ignores negated patterns
  auto assignments = parse_assignments(states);
  if (!assignments) return;
  PatternLine pattern{std::move(token), false, std::move(*assignments)};
  if (pattern.pattern.ends_with('/')) {
    pattern.pattern.pop_back();
    pattern.directories_only = true;
  }
  out.lines.push_back(std::move(pattern));
}

// The glob set's form of a wildmatch pattern: braces are literal in git.
std::string glob_of(std::string_view pattern) {
  std::string escaped;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      escaped += c;
      escaped += pattern[++i];
      continue;
    }
    if (c == '{' || c == '}') escaped += '\\';
    escaped += c;
  }
  if (escaped.find('/') == std::string::npos) return "**/" + escaped;  // the file name, at any depth
  if (escaped.starts_with('/')) escaped.erase(0, 1);
  // Everything inside, never the directory itself.
  if (escaped.ends_with("/**")) escaped += "/*";
  return escaped;
}

}  // namespace

ParsedFile parse_attribute_file(std::string_view text, bool macros_allowed) {
  // git reads the buffer as a C string: nothing after a NUL counts.
  text = text.substr(0, text.find('\0'));
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  ParsedFile out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    parse_line(text.substr(0, end), macros_allowed, out);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

MacroTable::MacroTable(const std::vector<const ParsedFile*>& files) {
  // Never destroyed: a snapshot worker may still be reading attributes while the process exits.
  static const ParsedFile& kBuiltin = *new ParsedFile(parse_attribute_file("[attr]binary -diff -merge -text\n", true));
  std::vector<const ParsedFile*> all = files;
  all.push_back(&kBuiltin);
  // The highest-priority definition, and within a file its last one.
  std::vector<const MacroLine*> chosen;
  std::unordered_map<std::string, std::size_t> position;
  for (const ParsedFile* file : all)
    for (auto it = file->macros.rbegin(); it != file->macros.rend(); ++it)
      if (position.emplace(it->name, chosen.size()).second) chosen.push_back(&*it);
  expansions_.resize(kAttrCount);
  for (const MacroLine* macro : chosen) {
    const auto fixed = std::find(kAttrNames.begin(), kAttrNames.end(), macro->name);
    if (fixed == kAttrNames.end()) {
      macro_ids_.emplace(macro->name, static_cast<std::uint16_t>(expansions_.size()));
      expansions_.emplace_back();
    }
  }
  for (const MacroLine* macro : chosen) expansions_[*id_of(macro->name)] = settings_of(macro->assignments);
}

std::optional<std::uint16_t> MacroTable::id_of(std::string_view name) const {
  const auto fixed = std::find(kAttrNames.begin(), kAttrNames.end(), name);
  if (fixed != kAttrNames.end()) return static_cast<std::uint16_t>(fixed - kAttrNames.begin());
  const auto macro = macro_ids_.find(std::string(name));
  if (macro == macro_ids_.end()) return std::nullopt;
  return macro->second;
}

std::vector<MacroTable::Setting> MacroTable::settings_of(const std::vector<Assignment>& assignments) const {
  std::vector<Setting> out;
  for (const auto& assignment : assignments)
    if (auto id = id_of(assignment.name)) out.push_back({*id, assignment.value});
  return out;
}

std::shared_ptr<const CompiledFrame> CompiledFrame::compile(const ParsedFile& file, std::string base,
                                                            const MacroTable& macros, bool ignore_case) {
  auto frame = std::make_shared<CompiledFrame>();
  frame->base_ = std::move(base);
  ::ignore::GlobSetBuilder builder;
  for (const auto& line : file.lines) {
    if (line.directories_only) continue;
    auto settings = macros.settings_of(line.assignments);
    if (settings.empty()) continue;
    auto glob = ::ignore::compile_glob(glob_of(line.pattern), ::ignore::GlobOptions{ignore_case});
    if (!glob) continue;
    builder.add(std::move(*glob));
    frame->lines_.push_back(std::move(settings));
  }
  if (frame->lines_.empty()) return frame;
  auto globs = builder.build();
  if (!globs) {
    frame->uncertain_ = true;
    return frame;
  }
  frame->globs_ = std::move(*globs);
  return frame;
}

std::optional<Values> AttributeStack::resolve(std::string_view path, const std::vector<const CompiledFrame*>& frames) {
  filled_.assign(macros_.size(), false);
  values_ = Values{};
  remaining_ = kAttrCount;
  for (const CompiledFrame* frame : frames) {
    if (frame == nullptr || frame->empty()) continue;
    if (frame->uncertain()) return std::nullopt;
    frame->globs_.matches_into(path.substr(frame->base().size()), hits_);
    for (auto it = hits_.rbegin(); it != hits_.rend() && remaining_ > 0; ++it) fill(frame->lines_[*it]);
    if (remaining_ == 0) break;
  }
  return values_;
}

// git's order: a line's assignments from its last, each deciding an
// attribute nothing decided yet, and a set macro filling in what it names.
void AttributeStack::fill(const std::vector<MacroTable::Setting>& settings) {
  for (auto it = settings.rbegin(); it != settings.rend() && remaining_ > 0; ++it) {
    if (filled_[it->id]) continue;
    filled_[it->id] = true;
    if (it->id < kAttrCount) {
      values_[it->id] = it->value;
      --remaining_;
    }
    if (it->value.state == Value::State::Set) fill(macros_.expansion(it->id));
  }
}

}  // namespace snapvault::index::attributes
