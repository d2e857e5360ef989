// Drives zyq_mcp with the official MCP TypeScript SDK client and prints what the client saw,
// one JSON line each: the server's identity, the tool list, then the result of every call.
//   node drive.mjs ZYQ_MCP RUNTIME_DIR CALLS_JSON
// CALLS_JSON is an array of {"name": ..., "arguments": {...}}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program, runtimeDir, callsJson] = process.argv.slice(2);
const calls = JSON.parse(callsJson);

// The transport hands the child only a few variables of its own (HOME, PATH, USER, ...): the
// socket folder of the fake application is given explicitly, unless RUNTIME_DIR is empty, which
// leaves the client's default environment as an MCP host passes it. In a sanitizer build the
// sanitizers' settings pass too (where their reports go, above all), so that a report from
// zyq_mcp fails the run as one from any other program does.
const sanitizerSettings = Object.fromEntries(
  Object.entries(process.env).filter(([name]) => /^[A-Z]+SAN_OPTIONS$/.test(name)));
const transport = new StdioClientTransport({
  command: program,
  args: [],
  env: { ...sanitizerSettings, ...(runtimeDir === "" ? {} : { XDG_RUNTIME_DIR: runtimeDir }) },
  stderr: "inherit",
});
const client = new Client({ name: "zyq-mcp-tests", version: "1.0.0" });

try {
  await client.connect(transport);
  // The transport tells nobody how its child ended, and its close() ends a child that takes
  // more than 2 s with SIGTERM, which a sanitizer's report at exit may need: the child (kept in
  // _process by the version the lock file pins) is ended here and its status checked.
  const server = transport._process;
  const ended = new Promise((resolve) => server.once("close", (code, signal) => resolve({ code, signal })));
  console.log(JSON.stringify({
    server: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    instructions: client.getInstructions(),
  }));
  const { tools } = await client.listTools();
  console.log(JSON.stringify(tools));
  for (const call of calls) console.log(JSON.stringify(await client.callTool(call)));
  server.stdin.end();
  const { code, signal } = await ended;
  if (code !== 0) throw new Error(`${program} ended with ${signal ? "signal " + signal : "status " + code}`);
  await client.close();
} catch (e) {
  console.error(e);
  process.exit(1);
}
