#include "cli/grammar.h"

#include <algorithm>

#include "text/unicode.h"

namespace mindloft::cli {

namespace {

namespace text = knowledge_core::text;

constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

using Chain = std::vector<const Command*>;

std::string shown(std::string_view user_bytes) { return text::utf8_lossy(user_bytes); }

// "--vault <VAULT>", "--stdin" or "<PATH>".
std::string display(const Arg& a) {
  if (a.positional()) return "<" + std::string(a.value_name) + ">";
  std::string s = "--" + std::string(a.long_name);
  if (a.kind != ValueKind::flag) s += " <" + std::string(a.value_name) + ">";
  return s;
}

const Arg* find_arg(const std::vector<Arg>& args, std::string_view id) {
  for (const auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

// An argument of an "exactly one of two" pair, shown as <--a|--b>.
bool one_of_pair(const Command& c, const Arg& a) {
  if (!a.required_unless.empty()) return true;
  for (const auto& other : c.args)
    if (other.required_unless == a.id) return true;
  return false;
}

std::string usage(const Program& p, const Chain& chain) {
  std::string u(p.root.name);
  for (std::size_t i = 1; i < chain.size(); ++i) u += " " + std::string(chain[i]->name);
  const Command& c = *chain.back();
  if (!c.subcommands.empty()) return u + " [OPTIONS] <COMMAND>";

  bool optional_options = !p.globals.empty();
  for (const auto& a : c.args)
    if (!a.positional() && !a.required && !one_of_pair(c, a)) optional_options = true;
  if (optional_options) u += " [OPTIONS]";
  for (const auto& a : c.args) {
    if (a.positional()) continue;
    if (a.required) u += " " + display(a);
    if (!a.required_unless.empty()) {
      const Arg* other = find_arg(c.args, a.required_unless);
      u += " <" + display(a) + (other ? "|" + display(*other) : "") + ">";
    }
  }
  for (const auto& a : c.args) {
    if (!a.positional()) continue;
    u += a.required ? " <" + std::string(a.value_name) + ">" : " [" + std::string(a.value_name) + "]";
  }
  return u;
}

struct Row {
  std::string left;
  std::string help;
};

std::string arg_help(const Arg& a) {
  std::string h(a.help);
  if (a.default_value && !a.default_value->empty()) {
    if (!h.empty()) h += " ";
    h += "[default: " + std::string(*a.default_value) + "]";
  }
  return h;
}

std::string render_help(const Program& p, const Chain& chain, bool full) {
  const Command& c = *chain.back();
  bool is_root = chain.size() == 1;
  std::vector<std::pair<std::string_view, std::vector<Row>>> sections;

  if (!c.subcommands.empty()) {
    std::vector<Row> rows;
    for (const auto& s : c.subcommands)
      if (!s.hidden) rows.push_back({std::string(s.name), std::string(s.about)});
    rows.push_back({"help", std::string(kHelpCommandAbout)});
    sections.emplace_back("Commands:", std::move(rows));
  }
  std::vector<Row> positionals, options;
  for (const auto& a : c.args) {
    if (a.positional())
      positionals.push_back({a.required ? display(a) : "[" + std::string(a.value_name) + "]", arg_help(a)});
    else
      options.push_back({"    " + display(a), arg_help(a)});
  }
  for (const auto& g : p.globals) options.push_back({"    " + display(g), arg_help(g)});
  options.push_back({"-h, --help", c.long_help.empty() ? "Print help" : "Print help (--help adds the longer notes)"});
  if (is_root) options.push_back({"-V, --version", "Print version"});
  if (!positionals.empty()) sections.emplace_back("Arguments:", std::move(positionals));
  sections.emplace_back("Options:", std::move(options));

  std::size_t width = 0;
  for (const auto& [title, rows] : sections)
    for (const auto& r : rows) width = std::max(width, text::count_chars(r.left));

  std::string out;
  if (!c.about.empty()) out += std::string(c.about) + "\n\n";
  out += "Usage: " + usage(p, chain) + "\n";
  for (const auto& [title, rows] : sections) {
    out += "\n" + std::string(title) + "\n";
    for (const auto& r : rows) {
      std::string line = "  " + r.left;
      if (!r.help.empty()) line += std::string(width - text::count_chars(r.left) + 2, ' ') + r.help;
      out += line + "\n";
    }
  }
  if (full && !c.long_help.empty()) out += "\n" + std::string(c.long_help) + "\n";
  return out;
}

UsageError usage_error(const Program& p, const Chain& chain, std::string_view message) {
  return UsageError{"error: " + std::string(message) + "\n\nUsage: " + usage(p, chain) +
                    "\n\nFor more information, try '--help'.\n"};
}

const Command* find_sub(const Command& c, std::string_view name) {
  for (const auto& s : c.subcommands)
    if (s.name == name || (!s.alias.empty() && s.alias == name)) return &s;
  return nullptr;
}

const Arg* find_long(const Program& p, const Command& c, std::string_view name) {
  for (const auto& a : c.args)
    if (!a.positional() && a.long_name == name) return &a;
  for (const auto& a : p.globals)
    if (a.long_name == name) return &a;
  return nullptr;
}

bool is_global(const Program& p, const Arg* a) {
  return !p.globals.empty() && a >= p.globals.data() && a < p.globals.data() + p.globals.size();
}

// "help [COMMAND]...": the help of the named command, from `chain` down.
Parsed help_command(const Program& p, Chain chain, std::span<const std::string> rest) {
  for (const auto& a : rest) {
    if (a == "-h" || a == "--help") break;
    if (a.starts_with('-')) {
      if (a == "--json") continue;
      return usage_error(p, chain, "unexpected argument '" + shown(a) + "' found");
    }
    const Command* sub = find_sub(*chain.back(), a);
    if (!sub) return usage_error(p, chain, "unrecognized subcommand '" + shown(a) + "'");
    chain.push_back(sub);
  }
  return Shown{render_help(p, chain, true)};
}

// Checks and stores one value; an error message when it does not fit.
std::optional<std::string> take(const Arg& a, std::string_view value, Invocation& inv) {
  if (a.kind == ValueKind::u32 && !parse_u32(value))
    return "invalid value '" + shown(value) + "' for '" + display(a) +
           "': expected a decimal number from 0 to 4294967295";
  if (a.kind != ValueKind::path && !text::valid_utf8(value))
    return "invalid UTF-8 in the value of '" + display(a) + "'";
  inv.values[a.id] = std::string(value);
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

std::string usage_message(std::string_view rendered) {
  std::string joined;
  for (std::size_t start = 0; start <= rendered.size();) {
    auto nl = rendered.find('\n', start);
    std::string_view line = rendered.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? rendered.size() + 1 : nl + 1;
    if (line.starts_with("Usage:")) break;
    line = trim(line);
    while (line.starts_with("error: ")) line.remove_prefix(7);
    if (line.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  return "명령 인자를 확인하세요: " + joined + ". mindloft --help로 사용법을 볼 수 있습니다.";
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string> Invocation::text(std::string_view id) const {
  auto it = values.find(id);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::filesystem::path> Invocation::path_of(std::string_view id) const {
  auto it = values.find(id);
  if (it == values.end()) return std::nullopt;
  return std::filesystem::path(it->second);
}

std::optional<std::uint32_t> Invocation::u32(std::string_view id) const {
  auto it = values.find(id);
  if (it == values.end()) return std::nullopt;
  return parse_u32(it->second);
}

kc::Result<std::string> Invocation::need_text(std::string_view id) const {
  if (auto v = text(id)) return *v;
  return std::unexpected(kc::vault::error(kc::code::invalid_request,
                                          usage_message("error: no value for '" + std::string(id) + "' was supplied")));
}

kc::Result<std::filesystem::path> Invocation::need_path(std::string_view id) const {
  return std::filesystem::path(KC_TRY(need_text(id)));
}

std::string help(const Program& program, std::span<const std::string_view> path, bool full) {
  Chain chain{&program.root};
  for (auto name : path) {
    const Command* sub = find_sub(*chain.back(), name);
    if (!sub) break;
    chain.push_back(sub);
  }
  return render_help(program, chain, full);
}

Parsed parse(const Program& p, std::span<const std::string> args) {
  Chain chain{&p.root};
  Invocation inv;
  std::size_t next_positional = 0;
  bool options_ended = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    const Command& c = *chain.back();

    if (!options_ended && a.size() > 1 && a[0] == '-') {
      if (a == "--") {
        options_ended = true;
        continue;
      }
      if (a == "-h" || a == "--help") return Shown{render_help(p, chain, a == "--help")};
      if ((a == "-V" || a == "--version") && chain.size() == 1)
        return Shown{std::string(p.root.name) + " " + std::string(p.version) + "\n"};
      if (!a.starts_with("--")) return usage_error(p, chain, "unexpected argument '" + shown(a) + "' found");

      auto eq = a.find('=');
      std::string_view name = a.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
      const Arg* arg = find_long(p, c, name);
      if (!arg) {
        return usage_error(p, chain, "unexpected argument '" + shown(a.substr(0, eq)) + "' found");
      }
      if (inv.values.contains(arg->id) && !is_global(p, arg))
        return usage_error(p, chain, "the argument '" + display(*arg) + "' cannot be used multiple times");
      if (arg->kind == ValueKind::flag) {
        if (eq != std::string_view::npos)
          return usage_error(p, chain,
                             "unexpected value '" + shown(a.substr(eq + 1)) + "' for '" + display(*arg) +
                                 "' found; no more were expected");
        inv.values[arg->id] = "true";
        continue;
      }
      std::string_view value;
      if (eq != std::string_view::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
        value = args[++i];
      } else {
        return usage_error(p, chain, "a value is required for '" + display(*arg) + "' but none was supplied");
      }
      if (auto problem = take(*arg, value, inv)) return usage_error(p, chain, *problem);
      continue;
    }

    if (!c.subcommands.empty()) {
      if (a == "help") return help_command(p, chain, args.subspan(i + 1));
      const Command* sub = find_sub(c, a);
      if (!sub) return usage_error(p, chain, "unrecognized subcommand '" + shown(a) + "'");
      chain.push_back(sub);
      inv.path.push_back(sub->name);
      continue;
    }

    const Arg* positional = nullptr;
    for (std::size_t k = 0, seen = 0; k < c.args.size(); ++k) {
      if (!c.args[k].positional()) continue;
      if (seen++ == next_positional) {
        positional = &c.args[k];
        break;
      }
    }
    if (!positional) return usage_error(p, chain, "unexpected argument '" + shown(a) + "' found");
    ++next_positional;
    if (auto problem = take(*positional, a, inv)) return usage_error(p, chain, *problem);
  }

  const Command& c = *chain.back();
  if (!c.subcommands.empty()) return UsageError{render_help(p, chain, true), true};

  std::vector<std::string> missing;
  for (const auto& a : c.args) {
    if (a.required && !inv.values.contains(a.id)) missing.push_back(display(a));
    if (!a.required_unless.empty() && !inv.values.contains(a.id) && !inv.values.contains(a.required_unless)) {
      const Arg* other = find_arg(c.args, a.required_unless);
      missing.push_back("<" + display(a) + (other ? "|" + display(*other) : "") + ">");
    }
  }
  if (!missing.empty()) {
    std::string m = "the following required arguments were not provided:";
    for (const auto& x : missing) m += "\n  " + x;
    return usage_error(p, chain, m);
  }
  for (const auto& a : c.args) {
    if (a.conflicts_with.empty() || !inv.values.contains(a.id) || !inv.values.contains(a.conflicts_with)) continue;
    const Arg* other = find_arg(c.args, a.conflicts_with);
    return usage_error(p, chain,
                       "the argument '" + display(a) + "' cannot be used with '" +
                           (other ? display(*other) : std::string(a.conflicts_with)) + "'");
  }
  for (const auto& a : c.args)
    if (a.default_value && !inv.values.contains(a.id)) inv.values[a.id] = std::string(*a.default_value);

  inv.command = &c;
  return inv;
}

}  // namespace mindloft::cli
