// An editor driving `zorvi acp` through the ACP client SDK. Run by the e2e tests:
//   node acp_editor.mjs ZORVI_BINARY SERVER_URL PROJECT_FOLDER
// Before the SDK connects, two requests whose ids no JavaScript number holds exactly must come
// back with those ids as written. The fake platform behind SERVER_URL holds the session's start
// until POST /test/release-start and scripts the model: edit notes.txt, run `touch ran.txt`,
// answer (steps hidden, as the session starts); then, after "/verbose", run a command again
// (cancelled while its question is open); then the prompt "/mode auto", which the model never
// sees. Exits 0 when every check holds; otherwise prints what failed on standard error and exits 1.
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { Writable } from "node:stream";
import { StringDecoder } from "node:string_decoder";
import * as acp from "@agentclientprotocol/sdk";

const [zorvi, server, project] = process.argv.slice(2);
const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
};

const child = spawn(zorvi, ["acp"], { cwd: project, stdio: ["pipe", "pipe", "pipe"] });
let stderr = "";
child.stderr.on("data", (d) => (stderr += d));
const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));

// Every line zorvi writes must be one JSON-RPC 2.0 message.
const lines = [];
// Waiters for a number of lines, resolved as the lines come.
const lineWaiters = [];
const linesCame = (n) =>
  new Promise((resolve) => {
    if (lines.length >= n) resolve();
    else lineWaiters.push({ n, resolve });
  });
// The SDK reads zorvi's output only once the raw exchange before it is over.
let sdkReads = false;
const decoder = new StringDecoder("utf8");
let partial = "";
const checkLine = (line) => {
  lines.push(line);
  for (const waiter of lineWaiters.filter((w) => lines.length >= w.n)) {
    lineWaiters.splice(lineWaiters.indexOf(waiter), 1);
    waiter.resolve();
  }
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    failures.push(`stdout line is not JSON: ${line}`);
    return;
  }
  const isObject = message !== null && typeof message === "object" && !Array.isArray(message);
  check(isObject && message.jsonrpc === "2.0", `stdout line is not a JSON-RPC message: ${line}`);
  check(isObject && ("method" in message || "id" in message), `stdout line without method or id: ${line}`);
};
const fromZorvi = new ReadableStream({
  start(controller) {
    child.stdout.on("data", (chunk) => {
      partial += decoder.write(chunk);
      let end;
      while ((end = partial.indexOf("\n")) >= 0) {
        checkLine(partial.slice(0, end));
        partial = partial.slice(end + 1);
      }
      if (!sdkReads) return;
      try {
        controller.enqueue(new Uint8Array(chunk));
      } catch {
        // The SDK has let go of the stream (the connection is closed); the lines are still checked.
      }
    });
    child.stdout.on("end", () => {
      partial += decoder.end();
      check(partial === "", `stdout ends inside a line: ${partial}`);
      try {
        controller.close();
      } catch {
        // Already closed by the SDK.
      }
    });
  },
});

// Ids are answered exactly as they were written, also those beyond a JavaScript number.
const rawIds = ["18446744073709551616", "1e2"];
child.stdin.write(
  rawIds.map((id) => `{"jsonrpc":"2.0","id":${id},"method":"initialize"}\n`).join(""),
);
await linesCame(rawIds.length);
rawIds.forEach((id, i) => {
  check(
    lines[i]?.startsWith(`{"id":${id},"jsonrpc":"2.0","result":`),
    `the id ${id} came back as: ${lines[i]}`,
  );
});
sdkReads = true;
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), fromZorvi);

const updates = [];
const permissions = [];
// How the editor answers each permission request, in order.
const answers = [
  async () => ({ outcome: { outcome: "selected", optionId: "allow" } }),
  async () => ({ outcome: { outcome: "selected", optionId: "refuse" } }),
  async ({ params, agent }) => {
    await agent.notify("session/cancel", { sessionId: params.sessionId });
    // zorvi handles messages in order: once this is answered, the stop has reached the session.
    await agent.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
    return { outcome: { outcome: "cancelled" } };
  },
];

const app = acp
  .client({ name: "zorvi-acp-test" })
  .onNotification("session/update", ({ params }) => {
    updates.push(params);
  })
  .onRequest("session/request_permission", async (context) => {
    const answer = answers[permissions.length] ?? answers[answers.length - 1];
    permissions.push(context.params);
    return answer(context);
  });

const text = (t) => [{ type: "text", text: t }];

try {
  await app.connectWith(stream, async (ctx) => {
    const init = await ctx.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
    check(init.protocolVersion === 1, `initialize: ${JSON.stringify(init)}`);

    // The start is held by the platform: a second session/new meanwhile is refused.
    const first = ctx.request("session/new", { cwd: project, mcpServers: [] });
    let refused = null;
    try {
      await ctx.request("session/new", { cwd: project, mcpServers: [] });
    } catch (error) {
      refused = error;
    }
    check(
      refused?.code === -32000 && /already runs a session/.test(refused?.message ?? ""),
      `second session/new during the start: ${refused?.code} ${refused?.message}`,
    );
    const release = await fetch(`${server}/test/release-start`, { method: "POST" });
    check(release.ok, "the start could not be released");
    const { sessionId } = await first;
    check(/^zorvi-\d+$/.test(sessionId), `session id ${sessionId}`);

    const one = await ctx.request("session/prompt", { sessionId, prompt: text("make notes") });
    check(one.stopReason === "end_turn", `first turn: ${JSON.stringify(one)}`);
    check(
      existsSync(join(project, "notes.txt")) &&
        readFileSync(join(project, "notes.txt"), "utf8") === "hello",
      "the allowed edit did not happen",
    );
    check(!existsSync(join(project, "ran.txt")), "the refused command ran");
    // Steps are hidden: no tool calls, so the questions are about no call, and the edit's diff
    // comes as a message.
    const toolCalls = (from) =>
      updates
        .slice(from)
        .filter((u) => u.update.sessionUpdate === "tool_call")
        .map((u) => `${u.update.toolCallId}:${u.update.kind}:${u.update.title}`);
    check(toolCalls(0).length === 0, `first turn's tool calls: ${JSON.stringify(toolCalls(0))}`);
    check(updates.every((u) => u.sessionId === sessionId), "an update for another session");
    check(permissions.length === 2, `permission requests: ${permissions.length}`);
    const asked = (from) =>
      permissions.slice(from).map((p) => `${p?.toolCall?.toolCallId}:${p?.toolCall?.kind}`);
    check(
      JSON.stringify(asked(0)) === JSON.stringify(["question:edit", "question:execute"]),
      `first turn's questions: ${JSON.stringify(asked(0))}`,
    );
    const diffs = updates
      .filter((u) => u.update.sessionUpdate === "agent_message_chunk")
      .map((u) => u.update.content?.text);
    check(
      diffs.includes("@@ line 1 @@\n-hi\n+hello"),
      `first turn's messages: ${JSON.stringify(diffs)}`,
    );
    const last = updates.at(-1)?.update;
    check(
      last?.sessionUpdate === "agent_message_chunk" && last?.content?.text === "Notes written.",
      `the answer was not sent last: ${JSON.stringify(last)}`,
    );

    // The editor asks for the steps.
    const quiet = updates.length;
    await ctx.request("session/prompt", { sessionId, prompt: text("/verbose") });
    check(
      updates.at(-1)?.update?.content?.text ===
        "Verbose: the plan and each step are shown. /verbose hides them.",
      `the verbose note: ${JSON.stringify(updates.slice(quiet))}`,
    );

    // Cancelled while the turn waits for its question, which names its step's tool call.
    const loud = updates.length;
    const two = await ctx.request("session/prompt", { sessionId, prompt: text("run it again") });
    check(two.stopReason === "cancelled", `cancelled turn: ${JSON.stringify(two)}`);
    check(permissions.length === 3, `permission requests after the cancel: ${permissions.length}`);
    check(
      JSON.stringify(toolCalls(loud)) === JSON.stringify(["step-1:execute:Run touch ran.txt"]),
      `second turn's tool calls: ${JSON.stringify(toolCalls(loud))}`,
    );
    check(
      JSON.stringify(asked(2)) === JSON.stringify(["step-1:execute"]),
      `second turn's question: ${JSON.stringify(asked(2))}`,
    );
    const stopped = "Stopped. Anything ZORVI already changed stays changed.";
    check(
      updates.at(-1)?.update?.content?.text === stopped,
      `the stop was not reported last: ${JSON.stringify(updates.slice(-3))}`,
    );

    // A slash command is the session's own: the mode changes and the model is not asked.
    const seen = updates.length;
    const three = await ctx.request("session/prompt", { sessionId, prompt: text("/mode auto") });
    check(three.stopReason === "end_turn", `slash command turn: ${JSON.stringify(three)}`);
    const said = updates
      .slice(seen)
      .map((u) => `${u.update.sessionUpdate}:${u.update.content?.text}`);
    const auto = "Mode: Auto — ZORVI works without asking, except before risky actions";
    check(
      JSON.stringify(said) === JSON.stringify([`agent_thought_chunk:${auto}`]),
      `slash command turn's updates: ${JSON.stringify(said)}`,
    );
  });
} catch (error) {
  failures.push(`connection: ${error?.stack ?? error}`);
}

child.stdin.end();
const { code, signal } = await exited;
check(code === 0, `zorvi acp ended with ${code ?? signal}`);
// The session's problems also go to standard error, never to standard output.
check(
  stderr.includes("zorvi --remote: Stopped. Anything ZORVI already changed stays changed.\n"),
  "the stop is not on standard error",
);
check(lines.length > 0, "zorvi wrote nothing");
if (failures.length > 0) {
  console.error(failures.join("\n"));
  console.error("--- zorvi stderr ---\n" + stderr);
  process.exit(1);
}
