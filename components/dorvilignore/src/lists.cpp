#include "dorvilignore/lists.hpp"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "dorvilignore/remote_url.hpp"

namespace dorvilignore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct PatternRecord {
  std::uint32_t id;
  std::string pattern;
};

struct RepositoryRecord {
  std::string url;
  std::vector<PatternRecord> patterns;
  std::string type;
};

std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::expected<std::string, Error> as_string(const json& v) {
  if (!v.is_string()) return std::unexpected(Error{"invalid type: " + type_name(v) + ", expected a string"});
  return v.get<std::string>();
}

std::expected<std::uint32_t, Error> as_u32(const json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 4294967295ULL) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 4294967295LL)
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  if (v.is_number_integer() || v.is_number_unsigned())
    return std::unexpected(Error{"invalid value: integer `" + v.dump() + "`, expected u32"});
  return std::unexpected(Error{"invalid type: " + type_name(v) + ", expected u32"});
}

// The fields of a record, from its object or array form, in field order.
std::expected<std::vector<const json*>, Error> record_fields(const json& v, const char* record,
                                                             const std::vector<const char*>& names) {
  std::vector<const json*> out(names.size(), nullptr);
  if (v.is_array()) {
    if (v.size() != names.size())
      return std::unexpected(Error{"invalid length " + std::to_string(v.size()) + ", expected " + record + " with " +
                                   std::to_string(names.size()) + " elements"});
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &v[i];
    return out;
  }
  if (!v.is_object()) return std::unexpected(Error{"invalid type: " + type_name(v) + ", expected " + record});
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto it = v.find(names[i]);
    if (it == v.end()) return std::unexpected(Error{std::string("missing field `") + names[i] + "`"});
    out[i] = &*it;
  }
  return out;
}

std::expected<PatternRecord, Error> read_pattern(const json& v) {
  auto f = record_fields(v, "struct Pattern", {"id", "pattern"});
  if (!f) return std::unexpected(f.error());
  auto id = as_u32(*(*f)[0]);
  if (!id) return std::unexpected(id.error());
  auto pattern = as_string(*(*f)[1]);
  if (!pattern) return std::unexpected(pattern.error());
  return PatternRecord{*id, std::move(*pattern)};
}

std::expected<RepositoryRecord, Error> read_repository(const json& v) {
  auto f = record_fields(v, "struct Repository", {"url", "patterns", "type"});
  if (!f) return std::unexpected(f.error());
  RepositoryRecord r;
  auto url = as_string(*(*f)[0]);
  if (!url) return std::unexpected(url.error());
  r.url = std::move(*url);
  const json& patterns = *(*f)[1];
  if (!patterns.is_array()) return std::unexpected(Error{"invalid type: " + type_name(patterns) + ", expected a sequence"});
  for (const auto& p : patterns) {
    auto rec = read_pattern(p);
    if (!rec) return std::unexpected(rec.error());
    r.patterns.push_back(std::move(*rec));
  }
  auto type = as_string(*(*f)[2]);
  if (!type) return std::unexpected(type.error());
  r.type = std::move(*type);
  return r;
}

// Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s) {
  auto lead_ws = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    unsigned char c = t[0];
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    for (std::string_view w : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                               "\xe2\x81\x9f", "\xe3\x80\x80"})
      if (t.starts_with(w)) return w.size();
    if (t.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(t[1]) == 0x80 &&
        static_cast<unsigned char>(t[2]) >= 0x80 && static_cast<unsigned char>(t[2]) <= 0x8A)
      return 3;
    return 0;
  };
  while (std::size_t n = lead_ws(s)) s.remove_prefix(n);
  for (;;) {
    bool cut = false;
    for (std::size_t n : {1u, 2u, 3u}) {
      if (s.size() >= n && lead_ws(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

std::string quoted(const std::string& s) { return json(s).dump(); }

}  // namespace

std::expected<std::shared_ptr<const DorvilOverridesBuilder>, Error> load_lists(const std::string& json_text) {
  json doc;
  try {
    std::vector<std::vector<std::string>> keys_at_depth;
    doc = json::parse(json_text, [&](int depth, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::object_start) {
        keys_at_depth.resize(static_cast<std::size_t>(depth) + 2);
        keys_at_depth[static_cast<std::size_t>(depth) + 1].clear();
      } else if (event == json::parse_event_t::key) {
        auto& seen = keys_at_depth[static_cast<std::size_t>(depth)];
        const std::string& k = parsed.get_ref<const std::string&>();
        if (std::find(seen.begin(), seen.end(), k) != seen.end())
          throw std::runtime_error("duplicate field `" + k + "`");
        seen.push_back(k);
      }
      return true;
    });
  } catch (const std::exception& e) {
    return std::unexpected(Error{e.what()});
  }
  if (!doc.is_array()) return std::unexpected(Error{"invalid type: " + type_name(doc) + ", expected a sequence"});
  auto builder = std::make_shared<DorvilOverridesBuilder>();
  for (const auto& v : doc) {
    auto repo = read_repository(v);
    if (!repo) return std::unexpected(repo.error());
    bool allow = false;
    if (repo->type == "ALLOW") allow = true;
    else if (repo->type != "BLOCK") return std::unexpected(Error{"invalid blocklist type: " + repo->type});
    if (allow) builder->has_allow_patterns = true;
    auto key = normalize_url(repo->url);
    if (!key) return std::unexpected(key.error());
    auto& lines = builder->patterns[*key];
    for (const auto& p : repo->patterns) {
      std::string_view t = trim_unicode(p.pattern);
      if (t.empty()) continue;
      if (t.starts_with('!')) return std::unexpected(Error{"negated patterns are not supported in allow/blocklists"});
      lines.push_back(allow ? std::string(t) : "!" + std::string(t));
    }
  }
  return builder;
}

std::string DorvilOverridesBuilder::debug_text() const {
  std::string out = "DorvilOverridesBuilder { patterns: {";
  bool first = true;
  for (const auto& [key, lines] : patterns) {
    if (!first) out += ", ";
    first = false;
    out += quoted(key) + ": [";
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? ", " : "") + quoted(lines[i]);
    out += "]";
  }
  out += "}, has_allow_patterns: ";
  out += has_allow_patterns ? "true" : "false";
  out += " }";
  return out;
}

const std::vector<std::string>* DorvilOverridesBuilder::find_remote_patterns(const GitConfig& config) const {
  for (const auto& section : config.sections) {
    if (section.name != "remote") continue;
    std::optional<std::optional<std::string>> url;
    for (const auto& [k, v] : section.entries)
      if (k == "url") url = v;
    if (!url || !*url) continue;
    auto key = normalize_url(**url);
    if (!key) continue;
    if (auto it = patterns.find(*key); it != patterns.end()) return &it->second;
    for (const auto& [entry_key, lines] : patterns) {
      std::string_view k = entry_key;
      while (!k.empty() && (k.front() == ' ' || k.front() == '\t' || k.front() == '\n' || k.front() == '\r')) k.remove_prefix(1);
      while (!k.empty() && (k.back() == ' ' || k.back() == '\t' || k.back() == '\n' || k.back() == '\r')) k.remove_suffix(1);
      if (k == "*") return &lines;
      if (entry_key.find('*') == std::string::npos) continue;
      std::string expr = RE2::QuoteMeta(entry_key);
      for (std::size_t pos = 0; (pos = expr.find("\\*", pos)) != std::string::npos;) {
        expr.replace(pos, 2, ".*");
        pos += 2;
      }
      RE2::Options o;
      o.set_log_errors(false);
      RE2 re("^" + expr + "$", o);
      if (re.ok() && RE2::FullMatch(*key, re)) return &lines;
    }
  }
  return nullptr;
}

ignore::GitignoreMatcher DorvilOverridesBuilder::build(const fs::path& root, const fs::path& git_dir) const {
  auto config = assemble_repository_config(git_dir);
  if (!config) {
    LOG_WARN("dorvilignore", "cannot read the repository's git configuration; its allow/blocklist is not applied",
             {"repository", root.string()}, {"error", config.error().text});
    return ignore::GitignoreMatcher::new_empty();
  }
  ignore::GitignoreMatcherBuilder builder(root);
  if (config->has_section("remote")) {
    if (const auto* lines = find_remote_patterns(*config)) {
      for (const auto& line : *lines)
        if (!builder.add_line(std::nullopt, line)) return ignore::GitignoreMatcher::new_empty();
    } else if (has_allow_patterns) {
      (void)builder.add_line(std::nullopt, "!**");
    }
  }
  auto built = builder.build();
  if (!built) return ignore::GitignoreMatcher::new_empty();
  return std::move(*built);
}

}  // namespace dorvilignore
