// Quillmarrow's tools inside the Pi agent: the browser tool server of the
// application and the user's connector tool servers, each offered as Pi
// tools. Written into the work tree for one session; the configuration below
// is filled in when it is written.
import { spawn } from "node:child_process";

const CONFIG = /* QUILLMARROW_CONFIGURATION */;

const MAX_MESSAGE_BYTES = 8 * 1024 * 1024;
const REQUEST_TIMEOUT_MS = 90000;
const INITIALIZE_TIMEOUT_MS = 15000;
const MAX_TOOL_PAGES = 8;
const MAX_PLUGIN_TOOLS = 128;
const MAX_TOOL_NAME = 128;
const MAX_DESCRIPTION = 4096;
const INITIALIZE_PARAMS = {
  protocolVersion: "2024-11-05",
  capabilities: {},
  clientInfo: { name: "quillmarrow-pi", version: "1" },
};

const BROWSER_TEXTS = {
  start: "Quillmarrow browser helper could not start",
  closed: "Quillmarrow browser connection closed",
  overflow: "Quillmarrow browser output exceeded its limit",
  invalid: "Quillmarrow browser returned invalid JSON",
  timeout: "Quillmarrow browser request timed out",
  cancelled: "Browser request cancelled",
  writeFailed: "Quillmarrow browser connection closed",
  error: (error) => (error && typeof error.message === "string" && error.message) || "Browser protocol error",
};

const PLUGIN_TEXTS = {
  start: "Plugin connection closed",
  closed: "Plugin connection closed",
  overflow: "Plugin connection closed",
  invalid: "Plugin connection closed",
  timeout: "Plugin request timed out",
  cancelled: "Plugin request cancelled",
  writeFailed: "Plugin request failed",
  error: () => "Plugin returned an error",
};

function childEnvironment() {
  return { ...process.env, ...(CONFIG.env || {}) };
}

function textOf(content) {
  if (!Array.isArray(content)) return "";
  return content
    .filter((item) => item && item.type === "text" && typeof item.text === "string")
    .map((item) => item.text)
    .join("\n");
}

function toolResult(result) {
  return { content: result && Array.isArray(result.content) ? result.content : [], details: {} };
}

// Waits for `promise`, failing with `timeoutText` after `ms` and with
// `cancelText` when `signal` aborts; `onCancel` runs on either.
function guarded(promise, ms, signal, timeoutText, cancelText, onCancel) {
  return new Promise((resolve, reject) => {
    let settled = false;
    const finish = (fn, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (signal) signal.removeEventListener("abort", abort);
      fn(value);
    };
    const timer = setTimeout(() => {
      if (onCancel) onCancel();
      finish(reject, new Error(timeoutText));
    }, ms);
    const abort = () => {
      if (onCancel) onCancel();
      finish(reject, new Error(cancelText));
    };
    if (signal) {
      if (signal.aborted) return abort();
      signal.addEventListener("abort", abort, { once: true });
    }
    promise.then((value) => finish(resolve, value), (error) => finish(reject, error));
  });
}

// JSON-RPC, one message per line, with a child process over its standard
// input and output; no shell.
class StdioPeer {
  constructor(command, args, texts) {
    this.texts = texts;
    this.pending = new Map();
    this.nextId = 1;
    this.buffered = [];
    this.bufferedBytes = 0;
    this.closed = false;
    try {
      this.child = spawn(command, Array.isArray(args) ? args : [], {
        cwd: CONFIG.root,
        env: childEnvironment(),
        stdio: ["pipe", "pipe", "pipe"],
        shell: false,
        windowsHide: true,
      });
    } catch {
      this.closed = true;
      this.failure = texts.start;
      return;
    }
    this.child.on("error", () => this.close(texts.start));
    this.child.on("exit", () => this.close(texts.closed));
    this.child.stdin.on("error", () => this.close(texts.writeFailed));
    this.child.stderr.on("data", () => {});
    this.child.stdout.on("data", (chunk) => this.receive(chunk));
  }

  receive(chunk) {
    let start = 0;
    for (;;) {
      const end = chunk.indexOf(10, start);
      const piece = end < 0 ? chunk.subarray(start) : chunk.subarray(start, end);
      this.bufferedBytes += piece.length;
      if (this.bufferedBytes > MAX_MESSAGE_BYTES) return this.close(this.texts.overflow);
      this.buffered.push(piece);
      if (end < 0) return;
      const line = Buffer.concat(this.buffered).toString("utf8").trim();
      this.buffered = [];
      this.bufferedBytes = 0;
      start = end + 1;
      if (line) {
        let message;
        try {
          message = JSON.parse(line);
        } catch {
          return this.close(this.texts.invalid);
        }
        this.dispatch(message);
        if (this.closed) return;
      }
    }
  }

  dispatch(message) {
    if (!message || typeof message !== "object") return;
    if (typeof message.method === "string") {
      if (message.id !== undefined && message.id !== null) {
        const reply =
          message.method === "ping"
            ? { jsonrpc: "2.0", id: message.id, result: {} }
            : { jsonrpc: "2.0", id: message.id, error: { code: -32601, message: "Method not found" } };
        this.write(reply);
      }
      return;
    }
    const waiter = this.pending.get(message.id);
    if (!waiter) return;
    this.pending.delete(message.id);
    if (message.error !== undefined) waiter.reject(new Error(this.texts.error(message.error)));
    else waiter.resolve(message.result);
  }

  write(message) {
    if (this.closed) return false;
    try {
      this.child.stdin.write(JSON.stringify(message) + "\n");
      return true;
    } catch {
      return false;
    }
  }

  request(method, params, ms = REQUEST_TIMEOUT_MS, signal) {
    if (this.closed) return Promise.reject(new Error(this.failure || this.texts.closed));
    const id = this.nextId++;
    const answer = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    if (!this.write({ jsonrpc: "2.0", id, method, params })) {
      this.pending.delete(id);
      return Promise.reject(new Error(this.texts.writeFailed));
    }
    return guarded(answer, ms, signal, this.texts.timeout, this.texts.cancelled, () => {
      if (!this.pending.delete(id)) return;
      this.write({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: id } });
    });
  }

  notify(method, params) {
    return this.write({ jsonrpc: "2.0", method, params });
  }

  close(text) {
    if (this.closed) return;
    this.closed = true;
    this.failure = text;
    for (const waiter of this.pending.values()) waiter.reject(new Error(text));
    this.pending.clear();
    try {
      this.child.stdin.destroy();
      this.child.kill();
    } catch {}
  }
}

// Reads a response body of at most 8 MiB, handing each text piece on.
async function readBody(body, onText) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > MAX_MESSAGE_BYTES) throw new Error("Plugin response exceeded its limit");
      if (onText(decoder.decode(value, { stream: true }))) return true;
    }
    onText(decoder.decode());
    return false;
  } finally {
    reader.cancel().catch(() => {});
  }
}

// A connector reached over Streamable HTTP: one POST per message, answers as
// JSON or as an event stream.
class HttpClient {
  constructor(server) {
    this.server = server;
    this.sessionId = null;
    this.nextId = 1;
    this.controllers = new Set();
  }

  headers() {
    const headers = { "content-type": "application/json", accept: "application/json, text/event-stream" };
    if (this.sessionId) headers["mcp-session-id"] = this.sessionId;
    if (this.server.bearerEnvironment) {
      const token = process.env[this.server.bearerEnvironment];
      if (!token) throw new Error("Plugin credential unavailable");
      headers.authorization = "Bearer " + token;
    }
    return headers;
  }

  async post(message, ms, signal, failText) {
    const headers = this.headers();
    const controller = new AbortController();
    this.controllers.add(controller);
    const exchange = (async () => {
      let response;
      try {
        response = await fetch(this.server.url, {
          method: "POST",
          headers,
          body: JSON.stringify(message),
          signal: controller.signal,
          redirect: "error",
        });
      } catch {
        throw new Error(failText);
      }
      if (!response.ok) {
        response.body?.cancel().catch(() => {});
        throw new Error(failText);
      }
      const session = response.headers.get("mcp-session-id");
      if (session) this.sessionId = session;
      if (message.id === undefined) {
        response.body?.cancel().catch(() => {});
        return undefined;
      }
      if (!response.body) throw new Error("Plugin response unavailable");
      const type = response.headers.get("content-type") || "";
      return type.includes("text/event-stream")
        ? this.readEvents(response.body, message.id)
        : this.readJson(response.body, message.id);
    })();
    try {
      return await guarded(exchange, ms, signal, "Plugin request timed out", "Plugin request cancelled", () =>
        controller.abort(),
      );
    } finally {
      this.controllers.delete(controller);
    }
  }

  answer(message, id) {
    if (!message || typeof message !== "object" || message.id !== id) return undefined;
    if (message.error !== undefined) throw new Error("Plugin returned an error");
    return { result: message.result };
  }

  async readEvents(body, id) {
    let pending = "";
    let found;
    const takeEvent = (event) => {
      const data = event
        .split("\n")
        .filter((line) => line.startsWith("data:"))
        .map((line) => line.slice(5).replace(/^ /, ""))
        .join("\n");
      if (!data) return false;
      let message;
      try {
        message = JSON.parse(data);
      } catch {
        return false;
      }
      found = this.answer(message, id);
      return found !== undefined;
    };
    await readBody(body, (text) => {
      pending += text.replace(/\r\n?/g, "\n");
      let end;
      while ((end = pending.indexOf("\n\n")) >= 0) {
        const event = pending.slice(0, end);
        pending = pending.slice(end + 2);
        if (takeEvent(event)) return true;
      }
      return false;
    });
    if (found === undefined && pending.trim()) takeEvent(pending);
    if (found === undefined) throw new Error("Plugin response missing");
    return found.result;
  }

  async readJson(body, id) {
    let text = "";
    await readBody(body, (piece) => {
      text += piece;
      return false;
    });
    if (!text) throw new Error("Plugin response unavailable");
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      throw new Error("Plugin response is invalid");
    }
    const found = this.answer(message, id);
    if (found === undefined) throw new Error("Plugin response missing");
    return found.result;
  }

  request(method, params, signal) {
    const id = this.nextId++;
    return this.post({ jsonrpc: "2.0", id, method, params }, REQUEST_TIMEOUT_MS, signal, "Plugin request failed");
  }

  async initialize() {
    await this.request("initialize", INITIALIZE_PARAMS);
    await this.post(
      { jsonrpc: "2.0", method: "notifications/initialized", params: {} },
      INITIALIZE_TIMEOUT_MS,
      undefined,
      "Plugin initialization failed",
    ).catch(() => {
      throw new Error("Plugin initialization failed");
    });
  }

  close() {
    for (const controller of this.controllers) controller.abort();
    this.controllers.clear();
  }
}

// A connector started as a process.
class StdioClient {
  constructor(server) {
    this.peer = new StdioPeer(server.command, server.args, PLUGIN_TEXTS);
  }

  request(method, params, signal) {
    return this.peer.request(method, params, REQUEST_TIMEOUT_MS, signal);
  }

  async initialize() {
    await this.request("initialize", INITIALIZE_PARAMS);
    this.peer.notify("notifications/initialized", {});
  }

  close() {
    this.peer.close(PLUGIN_TEXTS.closed);
  }
}

async function listPluginTools(client) {
  const tools = [];
  let cursor;
  for (let page = 0; ; page++) {
    if (page >= MAX_TOOL_PAGES) throw new Error("Plugin tool list exceeded its page limit");
    const result = await client.request("tools/list", cursor === undefined ? {} : { cursor });
    if (!result || !Array.isArray(result.tools)) throw new Error("Plugin tool list is invalid");
    tools.push(...result.tools);
    if (tools.length > MAX_PLUGIN_TOOLS) throw new Error("Plugin tool list exceeded its limit");
    if (typeof result.nextCursor !== "string" || result.nextCursor === "") return tools;
    cursor = result.nextCursor;
  }
}

export default function quillmarrowBrowser(pi) {
  const registered = new Set();
  const clients = [];
  let browser = null;
  let connectorsStarted = false;

  function startBrowser() {
    if (browser && !browser.peer.closed) return browser.ready;
    const peer = new StdioPeer(CONFIG.command, CONFIG.args, BROWSER_TEXTS);
    const current = { peer };
    current.ready = (async () => {
      await peer.request("initialize", INITIALIZE_PARAMS, INITIALIZE_TIMEOUT_MS);
      peer.notify("notifications/initialized", {});
      return peer;
    })();
    current.ready.catch(() => {
      if (browser === current) browser = null;
      peer.close(BROWSER_TEXTS.closed);
    });
    browser = current;
    return current.ready;
  }

  for (const tool of Array.isArray(CONFIG.tools) ? CONFIG.tools : []) {
    registered.add(tool.name);
    pi.registerTool({
      name: tool.name,
      label: "Quillmarrow " + tool.name.replaceAll("_", " "),
      description: tool.description,
      parameters: tool.inputSchema,
      async execute(_toolCallId, params, signal) {
        const peer = await startBrowser();
        const result = await peer.request(
          "tools/call",
          { name: tool.name, arguments: params ?? {} },
          REQUEST_TIMEOUT_MS,
          signal,
        );
        if (result && result.isError) throw new Error(textOf(result.content) || "Quillmarrow browser call failed");
        return toolResult(result);
      },
    });
  }

  function registerPluginTool(server, client, tool) {
    if (!tool || typeof tool.name !== "string" || !tool.inputSchema || typeof tool.inputSchema !== "object" ||
        Array.isArray(tool.inputSchema)) {
      throw new Error("Plugin tool definition is invalid");
    }
    const name = server.name + "__" + tool.name.replace(/[^A-Za-z0-9_]/g, "_");
    if (name.length > MAX_TOOL_NAME || registered.has(name)) throw new Error("Plugin tool name is invalid");
    registered.add(name);
    const description = typeof tool.description === "string" && tool.description ? tool.description : tool.name;
    pi.registerTool({
      name,
      label: server.name + " " + tool.name,
      description: description.slice(0, MAX_DESCRIPTION),
      parameters: tool.inputSchema,
      async execute(_toolCallId, params, signal, _onUpdate, ctx) {
        if (!server.autoApprove) {
          const ui = ctx && ctx.hasUI !== false ? ctx.ui : undefined;
          const allowed =
            ui && typeof ui.confirm === "function"
              ? await ui.confirm("Use plugin tool?", server.name + ": " + tool.name)
              : false;
          if (!allowed) throw new Error("Plugin tool approval is required");
        }
        const result = await client.request("tools/call", { name: tool.name, arguments: params ?? {} }, signal);
        if (result && result.isError) throw new Error("Plugin tool failed");
        return toolResult(result);
      },
    });
  }

  pi.on("session_start", async () => {
    if (connectorsStarted) return;
    connectorsStarted = true;
    try {
      for (const server of Array.isArray(CONFIG.externalServers) ? CONFIG.externalServers : []) {
        const client = server.transport === "http" ? new HttpClient(server) : new StdioClient(server);
        clients.push(client);
        await client.initialize();
        for (const tool of await listPluginTools(client)) registerPluginTool(server, client, tool);
      }
    } catch (error) {
      for (const client of clients.splice(0)) client.close();
      throw error;
    }
  });

  pi.on("session_shutdown", async () => {
    if (browser) browser.peer.close(BROWSER_TEXTS.closed);
    browser = null;
    for (const client of clients.splice(0)) client.close();
  });

  pi.on("before_agent_start", async (event) => {
    const prompt = event && typeof event.systemPrompt === "string" ? event.systemPrompt : "";
    return { systemPrompt: prompt + "\n\n" + CONFIG.instructions };
  });
}
