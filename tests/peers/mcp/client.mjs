// The official MCP SDK's client with its stdio transport, spawning `quorvane-cli mcp-stdio`:
//   node client.mjs CLI check          initialize, list tools, call one; prints one JSON line
//   node client.mjs CLI bench N URL    N tool calls through the bridge, then N direct POSTs to the
//                                      gateway URL (with the session the bridge's credential opens);
//                                      prints the per-call median and p99 of both in microseconds
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [cli, mode, count, gateway, credential] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: cli, args: ["mcp-stdio"], env: process.env, stderr: "pipe" });
let stderr = "";
transport.stderr?.on("data", (d) => { stderr += d; });
const client = new Client({ name: "sdk-test-client", version: "1.0.0" });

function stats(us) {
  us.sort((a, b) => a - b);
  const at = (q) => us[Math.min(us.length - 1, Math.floor(q * us.length))];
  return { median_us: Math.round(at(0.5)), p99_us: Math.round(at(0.99)) };
}

try {
  await client.connect(transport);
  if (mode === "check") {
    const tools = await client.listTools();
    const result = await client.callTool({ name: "search-code", arguments: { query: "needle" } });
    console.log(JSON.stringify({ server: client.getServerVersion(), tools: tools.tools.map((t) => t.name), result }));
  } else {
    const n = Number(count);
    const bridged = [];
    for (let i = 0; i < n; i++) {
      const t = process.hrtime.bigint();
      await client.callTool({ name: "search-code", arguments: { query: "q" + i } });
      bridged.push(Number(process.hrtime.bigint() - t) / 1000);
    }
    const headers = { "content-type": "application/json", accept: "application/json", authorization: "Bearer " + credential };
    const init = await fetch(gateway + "/mcp", {
      method: "POST", headers,
      body: JSON.stringify({ id: 1, jsonrpc: "2.0", method: "initialize", params: { capabilities: {}, clientInfo: { name: "bench", version: "1" }, protocolVersion: "2025-06-18" } }),
    });
    await init.text();
    headers["mcp-session-id"] = init.headers.get("mcp-session-id");
    const direct = [];
    for (let i = 0; i < n; i++) {
      const t = process.hrtime.bigint();
      const r = await fetch(gateway + "/mcp", {
        method: "POST", headers,
        body: JSON.stringify({ id: i + 2, jsonrpc: "2.0", method: "tools/call", params: { name: "search-code", arguments: { query: "q" + i } } }),
      });
      await r.json();
      direct.push(Number(process.hrtime.bigint() - t) / 1000);
    }
    console.log(JSON.stringify({ calls: n, bridge: stats(bridged), direct: stats(direct) }));
  }
  await client.close();
} catch (e) {
  console.error("sdk client failed: " + (e?.stack ?? e) + "\nbridge stderr:\n" + stderr);
  process.exit(1);
}
