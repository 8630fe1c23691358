// A small declarative command-line parser: a program is a tree of commands,
// each with its arguments, declared as data. The parser also renders the
// help, the version line and the usage errors.
//
// What it does that packaged parsers would not let us: "-h" and "--help" may
// show different texts (a command's long notes come only with "--help"), a
// "help" subcommand, a group called without its subcommand shows its help as
// an error, and integers are strict decimal text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace mindloft::cli {

namespace kc = knowledge_core;

enum class ValueKind {
  flag,  // no value; true when present
  text,  // UTF-8 text
  path,  // an operating-system path, any bytes
  u32,   // decimal digits only, 0 to 4294967295
};

struct Arg {
  std::string_view id;          // key of the parsed value
  std::string_view long_name;   // "vault" for "--vault"; empty for a positional
  std::string_view value_name;  // "VAULT"
  ValueKind kind = ValueKind::text;
  bool required = false;
  std::optional<std::string_view> default_value;
  std::string_view help;
  std::string_view conflicts_with;   // id of an argument that may not come with this one
  std::string_view required_unless;  // required unless the argument with this id is given

  bool positional() const { return long_name.empty(); }
};

struct Invocation;
class Io;
using Handler = kc::Result<void> (*)(const Invocation&, Io&);

struct Command {
  std::string_view name;
  std::string_view about;
  std::vector<Arg> args;
  // A group has subcommands and no handler; a leaf has a handler.
  std::vector<Command> subcommands;
  Handler run = nullptr;
  std::string_view alias;      // a second name, accepted but not listed
  std::string_view long_help;  // shown after the arguments by "--help" only
  bool hidden = false;         // runs, but is left out of its group's help
};

struct Program {
  Command root;  // root.name is the program's name
  std::string_view version;
  std::vector<Arg> globals;  // flags accepted before or after any subcommand
};

// The parsed call: the leaf that runs and the values of its arguments (and
// of the global flags), defaults filled in.
struct Invocation {
  const Command* command = nullptr;
  std::vector<std::string_view> path;  // command names from the top, e.g. {"index", "sync"}
  std::map<std::string_view, std::string> values;

  bool flag(std::string_view id) const { return values.contains(id); }
  // Absent only for an optional argument without a default.
  std::optional<std::string> text(std::string_view id) const;
  std::optional<std::filesystem::path> path_of(std::string_view id) const;
  std::optional<std::uint32_t> u32(std::string_view id) const;
  bool json() const { return flag("json"); }

  // A value the grammar promises (required, or with a default); its absence
  // is a usage error rather than a crash.
  [[nodiscard]] kc::Result<std::string> need_text(std::string_view id) const;
  [[nodiscard]] kc::Result<std::filesystem::path> need_path(std::string_view id) const;
};

// Help or version asked for: printed on standard output, exit status 0.
struct Shown {
  std::string text;
};

// Anything else the parser refuses, rendered ("error: ..." lines, then a
// "Usage:" line); a missing subcommand renders as that group's help.
struct UsageError {
  std::string text;
  bool shows_help = false;  // a group called without its subcommand
};

using Parsed = std::variant<Invocation, Shown, UsageError>;

// `args` without the program's own name.
Parsed parse(const Program& program, std::span<const std::string> args);

// The help of the command at `path` (names from the top); `full` is
// "--help", else "-h".
std::string help(const Program& program, std::span<const std::string_view> path, bool full);

// A rendered usage error (or help shown as an error) as one sentence: the
// lines before "Usage:", trimmed, without their "error: " prefixes, joined
// with blanks, in the Korean frame of the usage message.
std::string usage_message(std::string_view rendered);

// A strict unsigned 32-bit decimal: digits only, no sign, no blanks.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace mindloft::cli
