// The four tools an agent reaches over MCP: what it is told about them
// (names, descriptions, input schemas, annotations), how a call's arguments
// are read, and what each call does and answers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "text/json.h"
#include "vault/access/headless.h"
#include "vault/search/search.h"

namespace mindloft::mcp {

namespace kc = knowledge_core;

// What every call of one connection shares. Filled once at start-up, then
// only read (the vector cache guards itself).
struct Tools {
  kc::HeadlessAccess access;
  std::filesystem::path state;
  mutable kc::VectorCache cache;
};

// {"tools": [...]}: the four definitions in name order, each
// {name, description, inputSchema, annotations}.
kc::json::Record tool_list();

// The instructions shown to the agent at initialisation, naming the vault
// and the create folder of `access`.
std::string instructions(const kc::HeadlessAccess& access);

bool known_tool(std::string_view name);

// The tool result of one call of a known tool: {content, isError} and, for
// a failure, structuredContent. `arguments` null means none were sent. Never
// throws; a body that throws answers INTERNAL.
kc::json::Record call_tool(const Tools& tools, std::string_view name, const kc::json::Value* arguments);

// The one conversion from a body's outcome to a tool result.
kc::json::Record outcome(const kc::Result<kc::json::Value>& result);

}  // namespace mindloft::mcp
