#include "testing/fake_agent.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace knowledge_core::testing {

namespace {

constexpr std::string_view kScript = R"py(#!/usr/bin/python3
import json, os, subprocess, sys, time

SETUP = json.loads(r'''@SETUP@''')
args = sys.argv[1:]
with open(SETUP["log"], "a") as log:
    log.write(json.dumps(args) + "\n")

op = "version" if args[:1] == ["--version"] else (args[1] if args[:1] == ["mcp"] and len(args) > 1 else "other")
if SETUP.get("leave_child"):
    child = subprocess.Popen(["sleep", "60"])
    with open(SETUP["leave_child"], "w") as f:
        f.write(str(child.pid))
if op in SETUP.get("hang", []):
    time.sleep(3600)
if op in SETUP.get("fail", {}):
    sys.stderr.write(SETUP["fail"][op] + "\n\n")
    sys.exit(1)

CLAUDE = SETUP["kind"] == "claude"
CONFIG = SETUP["config"]


def load():
    if not os.path.exists(CONFIG):
        return {}
    with open(CONFIG, "rb") as f:
        data = f.read()
    if CLAUDE:
        return json.loads(data)
    import tomllib
    return tomllib.loads(data.decode())


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, list):
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    return json.dumps(v, ensure_ascii=False)


def toml_key(k):
    return k if k.replace("_", "").replace("-", "").isalnum() and k.isascii() else json.dumps(k, ensure_ascii=False)


def toml_table(prefix, table, out):
    plain = {k: v for k, v in table.items() if not isinstance(v, dict)}
    subtables = {k: v for k, v in table.items() if isinstance(v, dict)}
    if prefix and (plain or not subtables):
        out.append("[" + ".".join(toml_key(p) for p in prefix) + "]")
    for k, v in plain.items():
        out.append(toml_key(k) + " = " + toml_value(v))
    if plain:
        out.append("")
    for k, v in subtables.items():
        toml_table(prefix + [k], v, out)


def save(doc):
    os.makedirs(os.path.dirname(CONFIG), exist_ok=True)
    if CLAUDE:
        text = json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
    else:
        out = []
        toml_table([], doc, out)
        text = "\n".join(out).rstrip("\n") + "\n"
    with open(CONFIG, "w") as f:
        f.write(text)


def servers(doc):
    return doc.setdefault("mcpServers" if CLAUDE else "mcp_servers", {})


if op == "version":
    print(SETUP["version"])
elif op == "add":
    rest = args[2:]
    while rest and rest[0].startswith("-") and rest[0] != "--":
        rest = rest[2:]  # --scope user, --transport stdio
    name, rest = rest[0], rest[1:]
    if rest[:1] == ["--"]:
        rest = rest[1:]
    doc = load()
    if CLAUDE and name in servers(doc):
        sys.stderr.write("MCP server %s already exists in user config\n" % name)
        sys.exit(1)
    entry = {"type": "stdio", "command": rest[0], "args": rest[1:], "env": {}} if CLAUDE else {"command": rest[0], "args": rest[1:]}
    servers(doc)[name] = entry
    save(doc)
    print("Added stdio MCP server %s" % name)
elif op == "remove":
    name = args[2]
    doc = load()
    if name not in servers(doc):
        sys.stderr.write("No MCP server found with name: %s\n" % name)
        sys.exit(1)
    del servers(doc)[name]
    save(doc)
    print("Removed MCP server %s" % name)
elif op == "list":
    for name, entry in load().get("mcpServers" if CLAUDE else "mcp_servers", {}).items():
        print("%s: %s %s" % (name, entry.get("command"), " ".join(entry.get("args", []))))
else:
    sys.stderr.write("unknown command\n")
    sys.exit(2)
)py";

}  // namespace

std::filesystem::path FakeAgent::install(const std::filesystem::path& bin_dir) const {
  bool claude = kind == Kind::claude;
  nlohmann::json setup{
      {"kind", claude ? "claude" : "codex"},
      {"config", config.string()},
      {"log", log.string()},
      {"version", !version.empty() ? version
                  : claude         ? "2.0.14 (Claude Code)"
                                   : "codex-cli 0.46.0"},
      {"fail", failures},
      {"hang", hangs},
      {"leave_child", leave_child_pid ? leave_child_pid->string() : ""},
  };
  std::string script(kScript);
  script.replace(script.find("@SETUP@"), 7, setup.dump());
  auto path = bin_dir / (claude ? "claude" : "codex");
  std::filesystem::create_directories(bin_dir);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << script;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::vector<std::vector<std::string>> FakeAgent::calls() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  return out;
}

}  // namespace knowledge_core::testing
