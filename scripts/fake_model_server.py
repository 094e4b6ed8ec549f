#!/usr/bin/env python3
"""A model endpoint of our own on 127.0.0.1 for running the published agent
programs offline: it streams the Anthropic Messages, OpenAI Responses and
Chat Completions interfaces.

Every conversation goes the same way. A request whose history holds no tool
result, and that offers a tool able to write a file, gets a call of that tool
that writes `hello.txt` (HELLO: three lines unless the caller sets others) in
the agent's working folder, the whole file in one call; a request
that carries a tool result, or that offers no such tool (titles, summaries,
reply turns), gets a short final text, streamed word by word as models do.
Each request is recorded (path and the tool names offered) so that the caller
can see what each program asked.

Usage: scripts/fake_model_server.py [port]   (0 or none: any free port; the
port is printed on the first line)
"""

import json
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# What the tool call writes to hello.txt; a caller may put other lines here.
HELLO = "one\ntwo\nthree\n"
FINAL = "I wrote hello.txt with three lines."
# A request whose text holds this phrase is answered after SLOW_SECONDS, so
# that a caller can act on a run while its turn is still going.
SLOW_PHRASE = "Take your time"
SLOW_SECONDS = 4


def patch():
    """The patch that adds hello.txt with HELLO's lines."""
    added = "".join("+" + line + "\n" for line in HELLO.splitlines())
    return "*** Begin Patch\n*** Add File: hello.txt\n" + added + "*** End Patch\n"


def pieces(text):
    """The text as a model streams it: word by word, and each word cut once
    more after its first "=", "_" or "-", so that what names a secret
    (`password=`, `"api_`, `sk-`, `ghp_`, `Bearer`) and the secret come in
    different pieces."""
    out = []
    for word in re.findall(r"\s*\S+|\s+$", text):
        cut = re.search(r"[=_-]", word)
        if cut and cut.end() < len(word):
            out.extend([word[:cut.end()], word[cut.end():]])
        else:
            out.append(word)
    return out


def working_folder(text):
    """The agent's working folder as its system prompt or environment states it."""
    # The text is JSON, so a line break reads as a backslash and "n".
    for pattern in (r"[Ww]orking directory:\s*(/[^\s<\"'\\]+)", r"<cwd>\s*(/[^<\s\\]+)\s*</cwd>",
                    r"[Cc]urrent working directory[^/]*(/[^\s<\"'`\\]+)", r"\bcwd[\"':= ]+(/[^\s<\"',\\]+)"):
        match = re.search(pattern, text)
        if match:
            return match.group(1).rstrip(".")
    return None


def file_tool(tools):
    """(name, path member, content member, kind) of an offered tool that writes a
    whole file, or None. kind is "function" (arguments as JSON) or "custom"."""
    by_name = {}
    for tool in tools:
        if tool.get("type") == "function" and "function" in tool:  # chat completions
            function = tool["function"]
            by_name[function.get("name")] = ("function", function.get("parameters") or {})
        elif tool.get("type") == "custom":
            by_name[tool.get("name")] = ("custom", {})
        else:
            by_name[tool.get("name")] = ("function", tool.get("input_schema") or tool.get("parameters") or {})
    for name, (kind, schema) in by_name.items():
        properties = (schema or {}).get("properties") or {}
        if name and name.lower() in ("write", "write_file", "create_file") and "content" in properties:
            path = next((p for p in ("file_path", "filePath", "path") if p in properties), None)
            if path:
                return name, path, "content", kind
    if "apply_patch" in by_name:
        kind, schema = by_name["apply_patch"]
        return "apply_patch", None, "input", kind
    for name in ("shell", "exec_command", "local_shell", "bash", "Bash"):
        if name in by_name:
            return name, None, None, by_name[name][0]
    return None


class Log:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []

    def add(self, entry):
        with self.lock:
            self.requests.append(entry)

    def snapshot(self):
        with self.lock:
            return list(self.requests)


LOG = Log()


def shell_arguments(name, folder):
    # printf's format: its escapes and conversions written as such, the
    # line breaks as \n.
    text = HELLO.replace("\\", "\\\\").replace("%", "%%").replace("\n", "\\n").replace("'", "'\\''")
    command = "printf '%s' > hello.txt" % text
    if name == "exec_command":
        return {"cmd": command, "workdir": folder} if folder else {"cmd": command}
    if name in ("bash", "Bash"):
        return {"command": command}
    arguments = {"command": ["bash", "-lc", command]}
    if folder:
        arguments["workdir"] = folder
    return arguments


def tool_call(tool, folder):
    """(name, kind, arguments text) of the call that writes hello.txt."""
    name, path_member, content_member, kind = tool
    if name == "apply_patch":
        if kind == "custom":
            return name, kind, patch()
        return name, kind, json.dumps({"input": patch()})
    if path_member:
        target = (folder.rstrip("/") + "/hello.txt") if folder else "hello.txt"
        return name, kind, json.dumps({path_member: target, content_member: HELLO})
    return name, kind, json.dumps(shell_arguments(name, folder))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length) if length else b""
        try:
            return json.loads(data or b"{}")
        except ValueError:
            return {}

    def send_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def start_events(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def event(self, name, value):
        text = ("event: %s\n" % name if name else "") + "data: " + json.dumps(value) + "\n\n"
        self.wfile.write(text.encode())
        self.wfile.flush()

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        LOG.add({"method": "GET", "path": self.path})
        if self.path.rstrip("/").endswith("/models"):
            self.send_json(200, {"object": "list", "data": [
                {"id": "fake-model", "object": "model", "created": 0, "owned_by": "local",
                 "type": "model", "display_name": "Fake model"}], "has_more": False})
        else:
            self.send_json(404, {"error": {"message": "not found", "type": "not_found"}})

    def do_POST(self):
        request = self.body()
        if SLOW_PHRASE in json.dumps(request.get("messages") or request.get("input") or ""):
            time.sleep(SLOW_SECONDS)
        path = self.path.split("?", 1)[0]
        if path.endswith("/messages/count_tokens"):
            LOG.add({"method": "POST", "path": path})
            return self.send_json(200, {"input_tokens": 10})
        if path.endswith("/messages"):
            return self.messages(request, path)
        if path.endswith("/responses"):
            return self.openai_responses(request, path)
        if path.endswith("/chat/completions"):
            return self.chat(request, path)
        LOG.add({"method": "POST", "path": path})
        self.send_json(404, {"error": {"message": "not found", "type": "not_found"}})

    # Anthropic Messages -------------------------------------------------
    def messages(self, request, path):
        messages = request.get("messages") or []
        has_result = any(isinstance(m.get("content"), list) and
                         any(isinstance(b, dict) and b.get("type") == "tool_result" for b in m["content"])
                         for m in messages)
        tool = file_tool(request.get("tools") or [])
        folder = working_folder(json.dumps(request.get("system", "")) + json.dumps(messages))
        LOG.add({"method": "POST", "path": path, "tools": len(request.get("tools") or []),
                 "tool": tool and tool[0], "folder": folder, "result": has_result})
        call = tool_call(tool, folder) if tool and not has_result else None
        model = request.get("model", "fake-model")
        message = {"id": "msg_%d" % time.monotonic_ns(), "type": "message", "role": "assistant", "model": model,
                   "content": [], "stop_reason": None, "stop_sequence": None,
                   "usage": {"input_tokens": 10, "output_tokens": 1}}
        if not request.get("stream"):
            if call:
                message["content"] = [{"type": "tool_use", "id": "toolu_%d" % time.monotonic_ns(),
                                       "name": call[0], "input": json.loads(call[2])}]
                message["stop_reason"] = "tool_use"
            else:
                message["content"] = [{"type": "text", "text": FINAL}]
                message["stop_reason"] = "end_turn"
            return self.send_json(200, message)
        self.start_events()
        self.event("message_start", {"type": "message_start", "message": message})
        if call:
            self.event("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {
                "type": "tool_use", "id": "toolu_%d" % time.monotonic_ns(), "name": call[0], "input": {}}})
            text = call[2]
            for i in range(0, len(text), 24):
                self.event("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {
                    "type": "input_json_delta", "partial_json": text[i:i + 24]}})
            stop = "tool_use"
        else:
            self.event("content_block_start", {"type": "content_block_start", "index": 0,
                                               "content_block": {"type": "text", "text": ""}})
            for piece in pieces(FINAL):
                self.event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                   "delta": {"type": "text_delta", "text": piece}})
            stop = "end_turn"
        self.event("content_block_stop", {"type": "content_block_stop", "index": 0})
        self.event("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                     "usage": {"output_tokens": 20}})
        self.event("message_stop", {"type": "message_stop"})

    # OpenAI Responses ---------------------------------------------------
    def openai_responses(self, request, path):
        items = request.get("input") or []
        if isinstance(items, str):
            items = [{"type": "message", "role": "user", "content": items}]
        has_result = any(isinstance(i, dict) and i.get("type", "").endswith("call_output") for i in items)
        tool = file_tool(request.get("tools") or [])
        folder = working_folder(json.dumps(request.get("instructions", "")) + json.dumps(items))
        LOG.add({"method": "POST", "path": path, "tools": len(request.get("tools") or []),
                 "tool": tool and tool[0], "folder": folder, "result": has_result})
        call = tool_call(tool, folder) if tool and not has_result else None
        stamp = time.monotonic_ns()
        response = {"id": "resp_%d" % stamp, "object": "response", "created_at": int(time.time()),
                    "status": "in_progress", "model": request.get("model", "fake-model"), "output": []}
        if call:
            name, kind, arguments = call
            if kind == "custom":
                item = {"type": "custom_tool_call", "id": "ctc_%d" % stamp, "call_id": "call_%d" % stamp,
                        "name": name, "input": arguments, "status": "completed"}
            else:
                item = {"type": "function_call", "id": "fc_%d" % stamp, "call_id": "call_%d" % stamp,
                        "name": name, "arguments": arguments, "status": "completed"}
        else:
            item = {"type": "message", "id": "msg_%d" % stamp, "role": "assistant", "status": "completed",
                    "content": [{"type": "output_text", "text": FINAL, "annotations": []}]}
        usage = {"input_tokens": 10, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 20,
                 "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 30}
        if not request.get("stream"):
            done = dict(response, status="completed", output=[item], usage=usage)
            return self.send_json(200, done)
        self.start_events()
        self.event("response.created", {"type": "response.created", "sequence_number": 0, "response": response})
        self.event("response.output_item.added", {"type": "response.output_item.added", "sequence_number": 1,
                                                  "output_index": 0, "item": dict(item, status="in_progress")})
        sequence = 2
        if item["type"] == "message":
            for piece in pieces(FINAL):
                self.event("response.output_text.delta", {"type": "response.output_text.delta",
                                                          "sequence_number": sequence, "item_id": item["id"],
                                                          "output_index": 0, "content_index": 0, "delta": piece})
                sequence += 1
        self.event("response.output_item.done", {"type": "response.output_item.done", "sequence_number": sequence,
                                                 "output_index": 0, "item": item})
        self.event("response.completed", {"type": "response.completed", "sequence_number": sequence + 1,
                                          "response": dict(response, status="completed", output=[item],
                                                           usage=usage)})

    # Chat Completions ---------------------------------------------------
    def chat(self, request, path):
        messages = request.get("messages") or []
        has_result = any(m.get("role") == "tool" for m in messages)
        tool = file_tool(request.get("tools") or [])
        folder = working_folder(json.dumps(messages))
        LOG.add({"method": "POST", "path": path, "tools": len(request.get("tools") or []),
                 "tool": tool and tool[0], "folder": folder, "result": has_result})
        call = tool_call(tool, folder) if tool and not has_result else None
        stamp = time.monotonic_ns()
        base = {"id": "chatcmpl-%d" % stamp, "object": "chat.completion.chunk", "created": int(time.time()),
                "model": request.get("model", "fake-model")}
        usage = {"prompt_tokens": 10, "completion_tokens": 20, "total_tokens": 30}
        if call:
            name, _, arguments = call
            message = {"role": "assistant", "content": None, "tool_calls": [
                {"id": "call_%d" % stamp, "type": "function", "function": {"name": name, "arguments": arguments}}]}
            finish = "tool_calls"
        else:
            message = {"role": "assistant", "content": FINAL}
            finish = "stop"
        if not request.get("stream"):
            return self.send_json(200, dict(base, object="chat.completion", usage=usage, choices=[
                {"index": 0, "message": message, "finish_reason": finish}]))
        self.start_events()
        if call:
            deltas = [{"role": "assistant", "tool_calls": [dict(message["tool_calls"][0], index=0)]}]
        else:
            deltas = [{"role": "assistant", "content": piece} for piece in pieces(FINAL)]
        for delta in deltas:
            self.event(None, dict(base, choices=[{"index": 0, "delta": delta, "finish_reason": None}]))
        self.event(None, dict(base, choices=[{"index": 0, "delta": {}, "finish_reason": finish}], usage=usage))
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()


def start(port=0):
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


if __name__ == "__main__":
    server = start(int(sys.argv[1]) if len(sys.argv) > 1 else 0)
    print(server.server_address[1], flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
