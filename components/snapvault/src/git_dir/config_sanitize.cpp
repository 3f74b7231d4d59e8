#include "snapvault/git_dir/config_sanitize.hpp"

#include <array>
#include <optional>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "dorvilignore/git_config.hpp"

namespace snapvault::git_dir::config_sanitize {
namespace {

constexpr const char* kLogTarget = "snapvault::git_dir::config_sanitize";

constexpr std::array<ConfigAllowRule, 49> CONFIG_ALLOWLIST = {{
    {"core", "repositoryformatversion", false, false},
    {"core", "bare", false, false},
    {"core", "filemode", false, false},
    {"core", "ignorecase", false, false},
    {"core", "precomposeunicode", false, false},
    {"core", "symlinks", false, false},
    {"core", "autocrlf", false, false},
    {"core", "eol", false, false},
    {"core", "commitgraph", false, false},
    {"core", "logallrefupdates", false, false},
    {"core", "compression", false, false},
    {"core", "loosecompression", false, false},
    {"core", "packedgitlimit", false, false},
    {"core", "packedgitwindowsize", false, false},
    {"core", "bigfilethreshold", false, false},
    {"core", "untrackedcache", false, false},
    {"extensions", "*", false, false},
    {"branch", "remote", true, false},
    {"branch", "merge", true, false},
    {"branch", "pushremote", true, false},
    {"branch", "rebase", true, false},
    {"remote", "fetch", true, false},
    {"remote", "push", true, false},
    {"remote", "url", true, true},
    {"remote", "pushurl", true, true},
    {"remote", "mirror", true, false},
    {"remote", "prune", true, false},
    {"remote", "prunetags", true, false},
    {"push", "default", false, false},
    {"push", "followtags", false, false},
    {"push", "recursesubmodules", false, false},
    {"pull", "rebase", false, false},
    {"pull", "ff", false, false},
    {"fetch", "prune", false, false},
    {"fetch", "prunetags", false, false},
    {"fetch", "recursesubmodules", false, false},
    {"merge", "ff", false, false},
    {"merge", "conflictstyle", false, false},
    {"rebase", "autostash", false, false},
    {"rebase", "autosquash", false, false},
    {"rerere", "enabled", false, false},
    {"rerere", "autoupdate", false, false},
    {"init", "defaultbranch", false, false},
    {"gc", "auto", false, false},
    {"gc", "reflogexpire", false, false},
    {"gc", "reflogexpireunreachable", false, false},
    {"gc", "pruneexpire", false, false},
    {"repack", "usedeltabaseoffset", false, false},
    {"repack", "writebitmaps", false, false},
}};

bool equals_ascii_icase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const ConfigAllowRule* rule_for(std::string_view section, bool has_subsection, std::string_view key) {
  for (const auto& rule : CONFIG_ALLOWLIST) {
    if (rule.subsection == has_subsection && equals_ascii_icase(rule.section, section) &&
        (rule.key == "*" || equals_ascii_icase(rule.key, key)))
      return &rule;
  }
  return nullptr;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

void write_value(std::string& out, std::string_view value) {
  const bool quote = !value.empty() && (is_space(value.front()) || is_space(value.back()) ||
                                        value.find_first_of(";#") != std::string_view::npos);
  if (quote) out += '"';
  for (char c : value) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  if (quote) out += '"';
}

// A header git config syntax can carry: no line break or NUL in the names.
bool header_writable(const dorvilignore::ConfigSection& s) {
  if (s.name.empty() || s.name.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) return false;
  return !s.subsection || s.subsection->find_first_of(std::string_view("\n\0", 2)) == std::string::npos;
}

}  // namespace

std::string redact_url_userinfo(std::string_view raw) {
  const std::string value = base::decode_lossy(raw);
  const std::size_t scheme_end = value.find("://");
  if (scheme_end == std::string::npos) return value;
  const std::size_t start = scheme_end + 3;
  if (start >= value.size()) return value;
  std::size_t authority_end = value.find_first_of("/?#", start);
  if (authority_end == std::string::npos) authority_end = value.size();
  const std::string_view authority = std::string_view(value).substr(start, authority_end - start);
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view rest = std::string_view(value).substr(authority_end);
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string out = value.substr(0, start);
  out += host;
  out += rest;
  return out;
}

std::string sanitize_config(std::string_view input) {
  std::string out;
  out.reserve(SANITIZED_CONFIG_HEADER.size() + input.size() / 2);
  out += SANITIZED_CONFIG_HEADER;
  auto parsed = dorvilignore::parse_git_config_raw(std::string(input));
  if (!parsed) {
    LOG_WARN(kLogTarget, "config sanitizer: parse failed; emitting header only", {"error", parsed.error().message()});
    return out;
  }
  for (const auto& section : parsed->sections) {
    if (!base::is_valid_utf8(section.name)) continue;
    const bool has_subsection = section.subsection.has_value();
    std::string body;
    for (const auto& [key, value] : section.entries) {
      const ConfigAllowRule* rule = rule_for(section.name, has_subsection, key);
      if (rule == nullptr) continue;
      const std::string text = value.value_or("");
      body += '\t';
      body += key;
      body += " = ";
      write_value(body, rule->redact_userinfo ? redact_url_userinfo(text) : text);
      body += '\n';
    }
    if (body.empty() || !header_writable(section)) continue;
    out += '[';
    out += section.name;
    if (has_subsection) {
      out += " \"";
      for (char c : *section.subsection) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
      }
      out += '"';
    }
    out += "]\n";
    out += body;
  }
  return out;
}

}  // namespace snapvault::git_dir::config_sanitize
