#include "varnoctl/varnoctl_command.hpp"

#include <fmt/format.h>

#include <limits>

namespace varno::varnoctl {

namespace {

constexpr std::string_view kMemoryLimitHelp =
    "Memory limit in megabytes for building the index. Uses disk spilling for memory-bounded indexing. This is "
    "useful for very large repositories that would otherwise exhaust available memory. Defaults to 25% of total "
    "system RAM, at most 512 MB when the cache disk has room for the spill. Very low values are clamped to a "
    "minimum to prevent pathological behavior";

constexpr std::string_view kPossibleFilters = "[possible values: no-filter, hidden-file-filter, ripgrep-default-filter]";

struct OptionSpec {
  std::string_view id;
  std::string_view long_name;
  char short_name;
  std::string_view value_name;
};

constexpr OptionSpec kOptions[] = {
    {"worktree", "--worktree", 'w', "WORKTREE"},
    {"commit", "--commit", 'c', "COMMIT"},
    {"cache_path", "--cache-path", 'C', "CACHE_PATH"},
    {"filter", "--filter", 'f', "FILTER"},
    {"memory_limit", "--memory-limit", 'M', "MB"},
};

std::string option_label(const OptionSpec& spec) {
  return fmt::format("{} <{}>", spec.long_name, spec.value_name);
}

CommandLine fail(std::string message, std::string_view usage) {
  CommandLine out;
  out.exit_status = 2;
  out.err = fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage);
  return out;
}

CommandLine show(std::string text) {
  CommandLine out;
  out.exit_status = 0;
  out.out = std::move(text);
  return out;
}

constexpr std::string_view kBuildUsage = "varnoctl build [OPTIONS]";
constexpr std::string_view kTopUsage = "varnoctl <COMMAND>";

CommandLine parse_build(std::span<const std::string> args) {
  BuildOptions options;
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return show(build_help());
    const OptionSpec* spec = nullptr;
    std::optional<std::string> value;
    if (arg.starts_with("--") && arg.size() > 2) {
      const auto eq = arg.find('=');
      const std::string_view name = std::string_view(arg).substr(0, eq);
      for (const auto& s : kOptions)
        if (s.long_name == name) spec = &s;
      if (spec && eq != std::string::npos) value = arg.substr(eq + 1);
    } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      for (const auto& s : kOptions)
        if (s.short_name == arg[1]) spec = &s;
      if (spec && arg.size() > 2) value = arg.substr(arg[2] == '=' ? 3 : 2);
    }
    if (spec == nullptr) return fail(fmt::format("unexpected argument '{}' found", arg), kBuildUsage);
    if (!value) {
      if (i + 1 >= args.size())
        return fail(fmt::format("a value is required for '{}' but none was supplied", option_label(*spec)),
                    kBuildUsage);
      value = args[++i];
    }
    for (auto id : seen)
      if (id == spec->id)
        return fail(fmt::format("the argument '{}' cannot be used multiple times", option_label(*spec)),
                    kBuildUsage);
    seen.push_back(spec->id);

    // An empty path would name the current directory.
    if (value->empty() && (spec->id == "worktree" || spec->id == "cache_path"))
      return fail(fmt::format("a value is required for '{}' but none was supplied", option_label(*spec)),
                  kBuildUsage);

    if (spec->id == "worktree") {
      options.worktree = *value;
    } else if (spec->id == "commit") {
      options.commit = *value;
    } else if (spec->id == "cache_path") {
      options.cache_path = std::filesystem::path(*value);
    } else if (spec->id == "filter") {
      options.filter = ignore::file_filter_from_name(*value);
      if (!options.filter)
        return fail(fmt::format("invalid value '{}' for '{}'\n  {}", *value, option_label(*spec), kPossibleFilters),
                    kBuildUsage);
    } else {
      options.memory_limit = parse_megabytes(*value);
      if (!options.memory_limit)
        return fail(fmt::format("invalid value '{}' for '{}': invalid digit found in string", *value,
                                option_label(*spec)),
                    kBuildUsage);
    }
  }
  CommandLine out;
  out.build = std::move(options);
  return out;
}

}  // namespace

std::optional<std::uint64_t> parse_megabytes(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string top_level_help() {
  return "Varno index management tool\n"
         "\n"
         "Usage: varnoctl <COMMAND>\n"
         "\n"
         "Commands:\n"
         "  build  Build a fresh index from a git commit\n"
         "  help   Print this message or the help of the given subcommand(s)\n"
         "\n"
         "Options:\n"
         "  -h, --help  Print help\n";
}

std::string build_help() {
  std::string out =
      "Build a fresh index from a git commit\n"
      "\n"
      "Usage: varnoctl build [OPTIONS]\n"
      "\n"
      "Options:\n";
  const std::pair<const OptionSpec*, std::string> rows[] = {
      {&kOptions[0], "Repository worktree path [default: .]"},
      {&kOptions[1], "Git commit SHA to index (defaults to HEAD)"},
      {&kOptions[2], ""},
      {&kOptions[3], std::string(kPossibleFilters)},
      {&kOptions[4], std::string(kMemoryLimitHelp)},
  };
  for (const auto& [spec, help] : rows) {
    std::string head = fmt::format("  -{}, {}", spec->short_name, option_label(*spec));
    if (help.empty()) {
      out += head + "\n";
    } else {
      out += fmt::format("{:<33}{}\n", head, help);
    }
  }
  out += fmt::format("{:<33}{}\n", "  -h, --help", "Print help");
  return out;
}

CommandLine parse_command_line(std::span<const std::string> args) {
  if (args.empty()) {
    CommandLine out;
    out.exit_status = 2;
    out.err = top_level_help();
    return out;
  }
  const std::string& first = args[0];
  if (first == "-h" || first == "--help") return show(top_level_help());
  if (first == "build") return parse_build(args.subspan(1));
  if (first == "help") {
    if (args.size() == 1) return show(top_level_help());
    if (args[1] == "build" && args.size() == 2) return show(build_help());
    if (args[1] == "help" && args.size() == 2) return show(top_level_help());
    return fail(fmt::format("unrecognized subcommand '{}'", args[1]), kTopUsage);
  }
  if (first.starts_with('-')) return fail(fmt::format("unexpected argument '{}' found", first), kTopUsage);
  return fail(fmt::format("unrecognized subcommand '{}'", first), kTopUsage);
}

}  // namespace varno::varnoctl
