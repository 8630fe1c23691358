// Runs `mindloft mcp serve` under the official MCP TypeScript client: the
// handshake, the tool list and one call of each tool on a copy of a vault.
// Usage: node check.mjs <mindloft binary> <vault folder>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const [binary, source] = process.argv.slice(2);
if (!binary || !source) {
  console.error("usage: node check.mjs <mindloft binary> <vault folder>");
  process.exit(2);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "mlf-mcp-client-"));
const vault = path.join(work, "vault");
fs.cpSync(source, vault, { recursive: true });

const transport = new StdioClientTransport({
  command: binary,
  args: ["mcp", "serve", "--vault", vault],
  env: { ...process.env, MINDLOFT_STATE_DIR: path.join(work, "state") },
  stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (chunk) => (stderr += chunk));
const client = new Client({ name: "mindloft-check", version: "1.0.0" });

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

try {
  await client.connect(transport);
  assert.equal(client.getServerVersion()?.name, "mindloft");
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.match(client.getInstructions() ?? "", /^Mindloft \("mlf"\)/);

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ["create_note", "get_context", "read_note", "search_notes"],
  );
  for (const tool of tools) assert.equal(tool.inputSchema.type, "object");

  const search = await client.callTool({ name: "search_notes", arguments: { query: "형태소 분석", limit: 3 } });
  assert.equal(search.isError, false);
  const hits = JSON.parse(text(search)).hits;
  assert.ok(hits.length > 0, "search finds notes");

  const read = await client.callTool({ name: "read_note", arguments: { path: hits[0].relativePath, endLine: 2 } });
  assert.equal(read.isError, false);
  assert.equal(JSON.parse(text(read)).lineEnd, 2);

  const context = await client.callTool({ name: "get_context", arguments: { query: "색인 갱신", budgetTokens: 2000 } });
  assert.equal(context.isError, false);
  assert.match(text(context), /^상태: /);

  const created = await client.callTool({
    name: "create_note",
    arguments: { filename: "2025-03-04 점검.md", content: "# 점검\n\n클라이언트 확인.\n", idempotencyKey: "check-1" },
  });
  assert.equal(created.isError, false);
  assert.equal(JSON.parse(text(created)).document.relativePath, "Inbox_MLF/2025-03-04 점검.md");

  const refused = await client.callTool({ name: "read_note", arguments: { path: "../밖.md" } });
  assert.equal(refused.isError, true);
  assert.equal(refused.structuredContent.code, "INVALID_PATH");

  await client.ping();
  console.log("mcp client check: handshake, tools/list and each tool passed");
} catch (e) {
  console.error(e);
  if (stderr) console.error("server stderr:\n" + stderr);
  process.exitCode = 1;
} finally {
  await client.close();
  fs.rmSync(work, { recursive: true, force: true });
}
