// The yardstick of the personal-agent turn benchmark: the official ACP SDK's
// client talking to an agent directly. Starts the agent program given as
// the first argument, runs initialize, session/new and session/prompt, and
// prints the milliseconds from before the start to the first reply chunk.
import * as acp from "@agentclientprotocol/sdk/unstable";
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";

const started = process.hrtime.bigint();
const child = spawn(process.argv[2], ["acp"], { stdio: ["pipe", "pipe", "inherit"] });
let resolveFirst;
const first = new Promise((resolve) => { resolveFirst = resolve; });
const app = acp.client({ name: "bench" }).onNotification(acp.methods.client.session.update, ({ params }) => {
  if (params.update.sessionUpdate === "agent_message_chunk") resolveFirst(process.hrtime.bigint());
});
await app.connectWith(acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)), async (cx) => {
  await cx.request(acp.methods.agent.initialize, {
    protocolVersion: 1,
    clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
  });
  const session = await cx.request(acp.methods.agent.session.new, { cwd: process.cwd(), mcpServers: [] });
  const prompt = cx.request(acp.methods.agent.session.prompt, {
    sessionId: session.sessionId, prompt: [{ type: "text", text: "Current user request:\nhello\n" }],
  });
  const at = await first;
  console.log(Number(at - started) / 1e6);
  await prompt;
});
child.kill("SIGKILL");
process.exit(0);
