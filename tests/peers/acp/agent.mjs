// A test agent of the Agent Client Protocol built on the protocol's TypeScript SDK. It is started
// as `agent.mjs acp` (through a small launcher) and does what the JSON file named by
// QV_ACP_SCRIPT says; every line it receives is appended to the file named by QV_ACP_LOG before
// it is handled, so a test sees the conversation as the agent saw it.
//
// Script keys (all optional):
//   initialize: {result} | {silent: true} | {exit: N} | {error: "text"}
//   new, load:  {result} | {error: "text"} | {silent: true}, plus {steps: [...]} run before answering
//   prompts:    [{steps: [...], result}]  the i-th prompt uses entry i (the last one repeats)
//   stubborn:   true                      lives on after the end of its input and SIGTERM
// Steps:
//   {update: {...}}              a session/update notification for the chat
//   {permission: {...}}          a session/request_permission request, awaited
//   {permission_nowait: {...}}   the same without waiting for the answer
//   {request: {method, params}}  any request to the client, awaited (its error is ignored)
//   {raw: {...}}                 a line written as it is, past the SDK
//   {wait_cancel: true}          waits for session/cancel, then the turn ends "cancelled"
//   {wait_file: "path"}          waits until the file exists
//   {sleep: ms}, {exit: N}, {close_stdout: true}
import * as fs from "node:fs";
import { Readable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const script = process.env.QV_ACP_SCRIPT ? JSON.parse(fs.readFileSync(process.env.QV_ACP_SCRIPT, "utf8")) : {};
const logPath = process.env.QV_ACP_LOG;
if (script.stubborn) {
  process.on("SIGTERM", () => log(JSON.stringify({ agent_got_signal: "SIGTERM" })));
  setInterval(() => {}, 1000);
}

const log = (line) => {
  if (logPath) fs.appendFileSync(logPath, line + "\n");
};

// Incoming bytes are logged line by line before the SDK sees them.
let pendingText = "";
const logged = new TransformStream({
  transform(chunk, controller) {
    pendingText += Buffer.from(chunk).toString("utf8");
    let nl;
    while ((nl = pendingText.indexOf("\n")) >= 0) {
      log(pendingText.slice(0, nl));
      pendingText = pendingText.slice(nl + 1);
    }
    controller.enqueue(chunk);
  },
});
const input = Readable.toWeb(process.stdin).pipeThrough(logged);
const output = new WritableStream({
  write(chunk) {
    return new Promise((resolve) => process.stdout.write(chunk, () => resolve()));
  },
});
const writeRaw = (value) =>
  new Promise((resolve) => process.stdout.write(JSON.stringify(value) + "\n", () => resolve()));

let cancelled = null;
const cancelWaiters = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function runSteps(steps, client, sessionId) {
  for (const step of steps || []) {
    if (step.update) {
      await client.notify("session/update", { sessionId, update: step.update });
    } else if (step.permission) {
      const answer = await client.request("session/request_permission", { sessionId, ...step.permission });
      log(JSON.stringify({ agent_got_permission: answer }));
    } else if (step.permission_nowait) {
      client.request("session/request_permission", { sessionId, ...step.permission_nowait }).then(
        (a) => log(JSON.stringify({ agent_got_permission: a })),
        () => {},
      );
    } else if (step.request) {
      try {
        await client.request(step.request.method, step.request.params ?? {});
      } catch (e) {
        log(JSON.stringify({ agent_got_error: { code: e.code, message: e.message } }));
      }
    } else if (step.raw) {
      await writeRaw(step.raw);
    } else if (step.wait_cancel) {
      if (!cancelled) await new Promise((r) => cancelWaiters.push(r));
      return { stopReason: "cancelled" };
    } else if (step.wait_file) {
      while (!fs.existsSync(step.wait_file)) await sleep(20);
    } else if (step.sleep) {
      await sleep(step.sleep);
    } else if (step.exit !== undefined) {
      process.exit(step.exit);
    } else if (step.close_stdout) {
      process.stdout.end();
    }
  }
  return null;
}

function answer(step, fallback) {
  if (!step) return fallback;
  if (step.exit !== undefined) process.exit(step.exit);
  if (step.silent) return new Promise(() => {});
  if (step.error) throw new acp.RequestError(-32000, step.error);
  return step.result ?? fallback;
}

let prompts = 0;
let nextSession = 1;

acp
  .agent({ name: "quorvane-test-agent" })
  .onRequest("initialize", () =>
    answer(script.initialize, {
      protocolVersion: 1,
      agentInfo: { name: "test-agent", version: "1.2.3" },
      agentCapabilities: { loadSession: true },
    }),
  )
  .onRequest("session/new", async ({ client }) => {
    const sessionId = `chat-${nextSession++}`;
    await runSteps(script.new?.steps, client, sessionId);
    return answer(script.new, { sessionId });
  })
  .onRequest("session/load", async ({ params, client }) => {
    await runSteps(script.load?.steps, client, params.sessionId);
    return answer(script.load, {});
  })
  .onRequest("session/prompt", async ({ params, client }) => {
    cancelled = null;
    const list = script.prompts || [];
    const entry = list.length ? list[Math.min(prompts, list.length - 1)] : {};
    prompts++;
    const early = await runSteps(entry.steps, client, params.sessionId);
    return early ?? entry.result ?? { stopReason: "end_turn" };
  })
  .onNotification("session/cancel", () => {
    cancelled = true;
    while (cancelWaiters.length) cancelWaiters.shift()();
  })
  .connect(acp.ndJsonStream(output, input));
