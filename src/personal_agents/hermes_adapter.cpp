// The Hermes adapter: a Python program passed to Hermes's own interpreter
// with `-c`. It changes no installed file and no user setting; it patches
// Hermes's ACP modules in memory once the provider environment is loaded.

#include "personal_agents/agent_runtimes.h"

namespace qm {

namespace {

// Runs as the interpreter's main program. It swaps `_load_env` for a wrapper before calling
// main(), so the patches are applied right after the original has loaded the environment. Four
// patches need the chat session variable to be exactly "1"; the reasoning effort override depends
// on its own variable being non-empty. In the tool patch, progress events for started and
// completed tools are dropped because the start and complete callbacks send those updates
// themselves. Edit snapshots are kept by call id and popped on completion. The shell probe
// replaces the search on Windows alone, with 15 seconds overall and at most 5 per candidate.
constexpr std::string_view SCRIPT = R"PY(
import importlib
import os
import sys

from acp_adapter import entry as _entry

_original_load_env = _entry._load_env


def _chat_catalogue_patch():
    server = importlib.import_module("acp_adapter.server")
    if callable(getattr(server, "build_model_state", None)):
        def build_model_state(*args, **kwargs):
            return None
        server.build_model_state = build_model_state


def _bounded_shell_probe():
    if os.name != "nt":
        return
    import subprocess
    import tempfile
    import time
    local = importlib.import_module("tools.environments.local")
    probe = importlib.import_module("tools.environments.local_gitbash_probe")
    failure = ("Git Bash could not start within the startup limit. Check that Git Bash can run external "
               "commands, or configure HERMES_GIT_BASH_PATH to a working Git installation. The terminal "
               "command was not executed.")

    def _find_bash():
        deadline = time.monotonic() + 15.0
        for candidate in local._windows_bash_candidates(os.environ.get("HERMES_GIT_BASH_PATH")):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            if candidate not in probe._bash_starts_cache:
                with tempfile.TemporaryFile() as output:
                    try:
                        process = subprocess.Popen(
                            [candidate, "--noprofile", "--norc", "-c",
                             "/usr/bin/true; /usr/bin/cat --version >/dev/null"],
                            stdin=subprocess.DEVNULL, stdout=output, stderr=output)
                        try:
                            started = process.wait(timeout=min(5.0, remaining)) == 0
                            detail = ""
                        except subprocess.TimeoutExpired:
                            subprocess.call(["taskkill", "/F", "/T", "/PID", str(process.pid)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                            process.kill()
                            started = False
                            detail = "Git Bash startup timed out."
                    except OSError as error:
                        started = False
                        detail = str(error)
                    output.seek(0)
                    text = output.read(2000).decode("utf-8", errors="replace")
                probe._bash_starts_cache[candidate] = started
                probe._bash_probe_details_cache[candidate] = detail or text
            if probe._bash_starts_cache.get(candidate):
                return candidate
        raise RuntimeError(failure)

    local._find_bash = _find_bash


def _tool_lifecycle_patch():
    server = importlib.import_module("acp_adapter.server")
    events = importlib.import_module("acp_adapter.events")
    wrapped = server.HermesACPAgent._wire_turn_callbacks

    def _wire_turn_callbacks(self, *args, **kwargs):
        result = wrapped(self, *args, **kwargs)
        agent = getattr(self, "agent", None) or (args[0] if args else None)
        connection = getattr(self, "_conn", None) or getattr(self, "connection", None)
        if connection is None or agent is None:
            return result
        if not (hasattr(agent, "tool_start_callback") and hasattr(agent, "tool_complete_callback")):
            return result
        earlier_progress = getattr(agent, "tool_progress_callback", None)
        snapshots = {}
        send = getattr(self, "_send_update", None)

        def emit(update):
            if send is not None and update is not None:
                send(update)

        def progress(event, *rest, **named):
            if event in ("tool.started", "tool.completed"):
                return None
            if earlier_progress is not None:
                return earlier_progress(event, *rest, **named)
            return None

        def start(call_id, name, args):
            normalised = events.coerce_tool_args(args)
            if name in ("write_file", "patch", "skill_manage"):
                try:
                    display = importlib.import_module("agent.display")
                    snapshots[call_id] = display.capture_local_edit_snapshot(name, normalised)
                except Exception:
                    pass
            emit(events.build_tool_start(call_id, name, normalised))

        def complete(call_id, name, args, result_value):
            import json
            normalised = events.coerce_tool_args(args)
            text = result_value if isinstance(result_value, str) else json.dumps(result_value, ensure_ascii=False)
            emit(events.build_tool_complete(call_id, name, text, normalised, snapshots.pop(call_id, None)))
            if name == "todo" and hasattr(events, "build_plan_update"):
                plan = events.build_plan_update(text)
                if plan is not None:
                    emit(plan)

        agent.tool_progress_callback = progress
        agent.tool_start_callback = start
        agent.tool_complete_callback = complete
        return result

    server.HermesACPAgent._wire_turn_callbacks = _wire_turn_callbacks


def _extract_backend_patch():
    web_tools = importlib.import_module("tools.web_tools")
    wrapped = web_tools._get_extract_backend

    def _get_extract_backend(*args, **kwargs):
        selected = wrapped(*args, **kwargs)
        config = getattr(web_tools, "_load_web_config", lambda: {})() or {}
        if config.get("extract_backend"):
            return selected
        registry = importlib.import_module("agent.web_search_registry")
        can_extract = getattr(registry, "provider_can_extract", lambda name: True)
        if can_extract(selected):
            return selected
        active = getattr(registry, "active_extract_provider", lambda: None)()
        return active or selected

    web_tools._get_extract_backend = _get_extract_backend


def _effort_override(effort):
    constants = importlib.import_module("hermes_constants")
    parsed = constants.parse_reasoning_effort(effort)
    if not parsed:
        raise RuntimeError("This Hermes version does not support the selected reasoning effort.")
    session = importlib.import_module("acp_adapter.session")
    wrapped = session.SessionManager._make_agent

    def _make_agent(self, *args, **kwargs):
        agent = wrapped(self, *args, **kwargs)
        agent.reasoning_config = dict(parsed) if isinstance(parsed, dict) else parsed
        return agent

    session.SessionManager._make_agent = _make_agent


def _load_env(*args, **kwargs):
    result = _original_load_env(*args, **kwargs)
    if os.environ.get("QUILLMARROW_CHAT_SESSION") == "1":
        _chat_catalogue_patch()
        _bounded_shell_probe()
        _tool_lifecycle_patch()
        _extract_backend_patch()
    effort = os.environ.get("QUILLMARROW_REASONING_EFFORT", "")
    if effort:
        _effort_override(effort)
    return result


_entry._load_env = _load_env
sys.exit(_entry.main())
)PY";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and callers need not
// copy it to keep it alive. The script is a raw string: backslashes and quotes reach Python
// unchanged, but the text must not contain the closing sequence of the literal. Indentation is
// part of the program. An effort that can't be parsed raises inside `_load_env`, before an agent
// is made with the wrong setting; a parsed dictionary is copied for each agent, so that one
// agent's changes don't reach another.
std::string_view hermes_adapter_script() { return SCRIPT; }

}  // namespace qm
