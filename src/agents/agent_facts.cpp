/*
 * Holds one constant record per coding agent and turns these records into the arguments that start
 * agent runs. Small word arrays come first. Helper functions combine them into the resume, thread,
 * model discovery and tool server parts, and FACTS joins the parts through runnable or retired.
 * The position of a record in FACTS is its AgentKind value, which compile-time checks enforce, and
 * MANIFEST is copied out of the same records, so a fact is stated once. At run time agent_run_line
 * walks the steps of an agent's record, step_applies keeps those that fit the request, and
 * append_template puts the prompt, session and directory into them. Nothing here changes after
 * compilation.
 */
#include "agents/agent_facts.h"

#include <algorithm>
#include <array>

namespace qm {

namespace {

using sv = std::string_view;
using When = RunStepCondition;

// N must equal the number of words listed. One word too many does not compile, but one too few
// leaves an empty view at the end, which append_template would pass on as an empty argument.
template <std::size_t N>
using Args = std::array<sv, N>;

// ---- Launch flags (terminal and agent run): full access, model, effort ----

// Each was run against the published program
// (scripts/check-agent-command-lines.py).
constexpr Args<1> BYPASS_SANDBOX = {"--dangerously-bypass-approvals-and-sandbox"};
constexpr Args<1> SKIP_PERMISSIONS = {"--dangerously-skip-permissions"};
constexpr Args<1> AUTO = {"--auto"};
constexpr Args<1> YOLO = {"--yolo"};
constexpr Args<1> ALLOW_ALL = {"--allow-all"};
// The option and its value are two arguments of their own, not one text with a space in it,
// because append_template makes exactly one argument of each entry.
constexpr Args<2> AUTO_APPROVE_TRUE = {"--auto-approve", "true"};
constexpr Args<1> DANGEROUSLY_ALLOW_ALL = {"--dangerously-allow-all"};
constexpr Args<1> FORCE = {"--force"};
constexpr Args<1> SKIP_PERMISSIONS_UNSAFE = {"--skip-permissions-unsafe"};
// Interactive Droid has no permission bypass; its highest autonomy level is
// the nearest it takes.
constexpr Args<2> AUTO_HIGH = {"--auto", "high"};
constexpr Args<1> ALWAYS_APPROVE = {"--always-approve"};
constexpr Args<1> AUTO_APPROVE = {"--auto-approve"};

constexpr sv MODEL = "--model";
// Given only to DROID_TERMINAL_FLAGS, whose model and effort options are empty. The Droid flags
// for runs have both options and so carry no such notice.
constexpr sv DROID_LEFT_OUT =
    "Droid's interactive mode has no model or reasoning-effort option, so this terminal starts with Droid's own "
    "model and effort settings.";

// The fields are, in order, the full-access words, the model option, the effort option, a setting
// key for the effort and a notice about what is left out. Codex alone fills the key: its effort
// goes through the general -c option as the setting model_reasoning_effort, while other agents
// with an effort option have one made for it.
constexpr AgentLaunchFlags CODEX_FLAGS{BYPASS_SANDBOX, MODEL, "-c", "model_reasoning_effort", {}};
constexpr AgentLaunchFlags CLAUDE_FLAGS{SKIP_PERMISSIONS, MODEL, "--effort", {}, {}};
// OpenCode takes no effort on the command line: it is accepted and dropped.
constexpr AgentLaunchFlags OPENCODE_FLAGS{AUTO, MODEL, {}, {}, {}};
// The empty effort option agrees with Copilot's manifest entry, whose capabilities leave EFFORT
// out. The two are stated apart, so a change to one calls for a look at the other.
constexpr AgentLaunchFlags COPILOT_FLAGS{ALLOW_ALL, MODEL, {}, {}, {}};
constexpr AgentLaunchFlags CLINE_FLAGS{AUTO_APPROVE_TRUE, MODEL, "--thinking", {}, {}};
// Amp has neither a model nor an effort option here, and its capabilities accordingly name neither
// CHOSEN_MODELS nor EFFORT.
constexpr AgentLaunchFlags AMP_FLAGS{DANGEROUSLY_ALLOW_ALL, {}, {}, {}, {}};
constexpr AgentLaunchFlags CURSOR_FLAGS{FORCE, MODEL, {}, {}, {}};
// "--skip-permissions-unsafe", "--model" and "--reasoning-effort" exist only
// under "droid exec"; the interactive command reads any unknown option as the
// start of its opening prompt.
constexpr AgentLaunchFlags DROID_TERMINAL_FLAGS{AUTO_HIGH, {}, {}, {}, DROID_LEFT_OUT};
// Passed to runnable, which puts it on both the terminal and the run; with_terminal_flags then
// replaces the terminal's copy with DROID_TERMINAL_FLAGS.
constexpr AgentLaunchFlags DROID_RUN_FLAGS{SKIP_PERMISSIONS_UNSAFE, MODEL, "--reasoning-effort", {}, {}};
constexpr AgentLaunchFlags GROK_FLAGS{ALWAYS_APPROVE, MODEL, "--reasoning-effort", {}, {}};
constexpr AgentLaunchFlags ANTIGRAVITY_FLAGS{SKIP_PERMISSIONS, MODEL, "--effort", {}, {}};
constexpr AgentLaunchFlags OMP_FLAGS{AUTO_APPROVE, MODEL, "--thinking", {}, {}};
constexpr AgentLaunchFlags COMMAND_CODE_FLAGS{YOLO, MODEL, "--effort", {}, {}};
// The full-access words are empty because Pi has none, which its manifest entry states as
// FA::none.
constexpr AgentLaunchFlags PI_FLAGS{{}, MODEL, "--thinking", {}, {}};
constexpr AgentLaunchFlags KILO_FLAGS{AUTO, MODEL, {}, {}, {}};

// ---- Terminal resume ----

constexpr Args<1> RESUME_WORD = {"resume"};
// Used twice: for a Codex terminal resumed without a session id and for the resume step of
// CODEX_RUN. A change for one also changes the other.
constexpr Args<2> RESUME_LAST_WORDS = {"resume", "--last"};
constexpr Args<1> SESSION = {"--session"};
// Takes no session id, so the program itself picks the session to go on with. It serves both
// terminals without a known id and the resume steps of several run tables.
constexpr Args<1> CONTINUE = {"--continue"};
constexpr Args<1> ID = {"--id"};
constexpr Args<2> THREADS_CONTINUE = {"threads", "continue"};
constexpr Args<3> THREADS_CONTINUE_LAST = {"threads", "continue", "--last"};
// In terminals these words belong to a resume with a known id. In the Claude and Grok run tables
// the next step begins with the session value, while Goose names the session earlier and uses the
// option as a bare switch.
constexpr Args<1> RESUME = {"--resume"};
constexpr Args<2> RESUME_LAST = {"--resume", "--last"};
constexpr Args<1> CONVERSATION = {"--conversation"};

// Describes a program that goes on with a session through fixed words: one set that a session id
// completes and one that does without an id. Codex and Amp pass at_front as true because their
// words are subcommands (resume, threads continue) and not options. The second set may be empty,
// as for Cline, which then has no words for a resume without an id.
constexpr AgentResumeFacts continues(ArgumentTemplate with_id, ArgumentTemplate without_id, bool at_front = false)
{
    AgentResumeFacts facts;
    facts.style = ResumeStyle::continue_session;
    facts.at_front = at_front;
    facts.with_id = with_id;
    facts.without_id = without_id;
    facts.resumable = true;
    return facts;
}

// Describes a program that takes a session id both when it resumes and when it starts afresh, with
// an option for each case. Copilot uses --session-id for both. Grok replaces the default
// condition, so that its resume option is tied to a restored terminal with an explicit id.
constexpr AgentResumeFacts pinned(sv resume_option, sv fresh_option, ResumeCondition when = ResumeCondition::resuming)
{
    AgentResumeFacts facts;
    facts.style = ResumeStyle::pinned_session;
    facts.resume_option = resume_option;
    facts.fresh_option = fresh_option;
    facts.resume_when = when;
    facts.resumable = true;
    return facts;
}

// Marks that the session id becomes known only once the program runs. The facts are taken by
// value, changed and returned, so this wraps the result of continues. Amp and Cursor keep the
// default discovery of none, so the mark alone does not mean that there is a way to look the id
// up. A file is named just for the two index kinds, folder_index and entries_index.
constexpr AgentResumeFacts found_later(AgentResumeFacts facts, SessionDiscovery discovery = SessionDiscovery::none,
                                       sv index_file = {})
{
    facts.session_found_after_start = true;
    facts.discovery = discovery;
    facts.index_file = index_file;
    return facts;
}

// Changes one field and leaves the rest, so it can wrap any resume facts; Antigravity and Grok use
// it. Goose and Gemini set the same field in their own builders.
constexpr AgentResumeFacts fails_without_input(AgentResumeFacts facts)
{
    facts.fails_without_input = true;
    return facts;
}

// Withdraws the resumable mark that continues has set, so it has to be the outer call. The resume
// words stay in the record, which means that having words does not make a terminal count as
// resumable; only the resumable field tells that.
constexpr AgentResumeFacts keeps_replay(AgentResumeFacts facts)
{
    facts.keeps_replay_without_input = true;
    facts.resumable = false;
    return facts;
}

// The word resume is a subcommand, hence the true for at_front. Codex is also the one agent whose
// session ids are marked as UUIDs.
constexpr AgentResumeFacts codex_resume()
{
    auto facts = found_later(continues(RESUME_WORD, RESUME_LAST_WORDS, true), SessionDiscovery::codex_store);
    facts.session_id_is_uuid = true;
    return facts;
}

// No resume words are stored, unlike the styles built by continues and pinned: the style
// goose_session itself stands for how the line is made, so code that reads only the word fields
// finds nothing for Goose.
constexpr AgentResumeFacts goose_resume()
{
    AgentResumeFacts facts;
    facts.style = ResumeStyle::goose_session;
    facts.resumable = true;
    facts.fails_without_input = true;
    return facts;
}

// Combines three facts: the id is looked up later in an index file, given here as a relative path;
// the resume fails without input; and a fresh start asks for a new project. The last matches the
// fresh step of ANTIGRAVITY_RUN, which adds --new-project.
constexpr AgentResumeFacts antigravity_resume()
{
    auto facts = fails_without_input(found_later(continues(CONVERSATION, CONTINUE), SessionDiscovery::folder_index,
                                                 ".gemini/antigravity-cli/cache/last_conversations.json"));
    facts.new_project_when_fresh = true;
    return facts;
}

// Gemini and Aider can no longer be run, but their stored terminals still
// count as resumable ones.
constexpr AgentResumeFacts retired_resume(bool fails_without_input = false)
{
    AgentResumeFacts facts;
    facts.resumable = true;
    facts.fails_without_input = fails_without_input;
    return facts;
}

// Codex's terminal always uses the alternate screen and titles itself with
// the app, thread id and thread title.
constexpr Args<4> CODEX_TERMINAL = {"-c", R"(tui.alternate_screen="always")", "-c",
                                    R"(tui.terminal_title=["app-name","thread-id","thread-title"])"};

// ---- Agent runs ----

constexpr Args<1> PROMPT = {"{prompt}"};
constexpr Args<1> EXEC = {"exec"};
constexpr Args<2> SANDBOX_READ_ONLY = {"--sandbox", "read-only"};
constexpr Args<2> SANDBOX_WORKSPACE_WRITE = {"--sandbox", "workspace-write"};
// Ends in a bare -c whose value must be the next argument, so one of the two network steps has to
// follow at once. Their conditions, full_access and restricted, are opposites, so exactly one
// always does. A fresh standard run with the prompt P becomes: exec --sandbox workspace-write
// --json -c sandbox_workspace_write.network_access=false P.
constexpr Args<2> JSON_SETTING = {"--json", "-c"};
constexpr Args<1> NETWORK_ON = {"sandbox_workspace_write.network_access=true"};
// A plan-only run gets this setting even when full access is asked for too, because step_applies
// counts full access only outside plan-only runs.
constexpr Args<1> NETWORK_OFF = {"sandbox_workspace_write.network_access=false"};
// `codex exec` is read-only by default. A standard run edits its worktree, so
// it gets the workspace-write sandbox; a full-access run gets the sandbox
// bypass from its launch flags, which Codex refuses beside `--approve-for-me`.
constexpr std::array<RunStep, 8> CODEX_RUN = {{
    {When::always, EXEC},
    {When::plan_only, SANDBOX_READ_ONLY},
    {When::standard, SANDBOX_WORKSPACE_WRITE},
    {When::resume, RESUME_LAST_WORDS},
    {When::always, JSON_SETTING},
    {When::full_access, NETWORK_ON},
    {When::restricted, NETWORK_OFF},
    {When::always, PROMPT},
}};

// The last word, --permission-mode, still lacks its value. The next two steps of CLAUDE_RUN supply
// plan or acceptEdits under opposite conditions, so nothing may be put between them and this step.
constexpr Args<6> CLAUDE_LEADING = {
    "-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--permission-mode"};
constexpr Args<1> PLAN = {"plan"};
// Also given to a full-access run, since not_plan_only covers it. The permission bypass is not
// part of this table; it is in CLAUDE_FLAGS.
constexpr Args<1> ACCEPT_EDITS = {"acceptEdits"};
constexpr Args<1> SESSION_ID = {"--session-id"};
// The first entry is the value of the --resume or --session-id that the step before it has added.
// Moving either step would make the session id an argument without an option.
constexpr Args<2> SESSION_VALUE_PROMPT = {"{session}", "{prompt}"};
// A fresh plan-only run with session S and prompt P becomes: -p --output-format stream-json
// --verbose --include-partial-messages --permission-mode plan --session-id S P. When resumed, only
// --session-id changes, to --resume.
constexpr std::array<RunStep, 6> CLAUDE_RUN = {{
    {When::always, CLAUDE_LEADING},
    {When::plan_only, PLAN},
    {When::not_plan_only, ACCEPT_EDITS},
    {When::resume, RESUME},
    {When::fresh, SESSION_ID},
    {When::always, SESSION_VALUE_PROMPT},
}};

// One step is enough because Copilot takes the same --session-id for a fresh and a resumed run, as
// its terminal facts also state. Neither plan-only nor full access changes this line.
constexpr Args<5> COPILOT_LINE = {"--output-format=json", "--session-id", "{session}", "--prompt", "{prompt}"};
constexpr std::array<RunStep, 1> COPILOT_RUN = {{{When::always, COPILOT_LINE}}};

// The session name is given on fresh and resumed runs alike; a resumed run differs only by the
// --resume that follows. The name must therefore be the same one that the first run was given.
constexpr Args<6> GOOSE_LEADING = {"run", "--quiet", "--output-format", "stream-json", "--name", "{session}"};
constexpr Args<2> TEXT_PROMPT = {"--text", "{prompt}"};
constexpr std::array<RunStep, 3> GOOSE_RUN = {{
    {When::always, GOOSE_LEADING},
    {When::resume, RESUME},
    {When::always, TEXT_PROMPT},
}};

constexpr Args<1> JSON_FLAG = {"--json"};
constexpr Args<1> PLAN_FLAG = {"--plan"};
// Serves two places: restricted Cline runs, and Cline terminals without full access, through the
// standard field of the terminal facts. Changing it affects how both ask for approval.
constexpr Args<2> AUTO_APPROVE_FALSE = {"--auto-approve", "false"};
// There is no resume step. Cline's record says instead that a run continues with the prompt, and
// its capabilities name context replay. A plan-only run gets both --plan and --auto-approve false,
// since restricted includes plan-only; a full-access run gets neither here.
constexpr std::array<RunStep, 4> CLINE_RUN = {{
    {When::always, JSON_FLAG},
    {When::plan_only, PLAN_FLAG},
    {When::restricted, AUTO_APPROVE_FALSE},
    {When::always, PROMPT},
}};

// The prompt is the value of --execute and must stay directly behind it. The line is the same for
// every request, so a resume or a plan-only request leaves no trace in it; Amp's capabilities
// claim no read-only mode.
constexpr Args<3> AMP_LINE = {"--execute", "{prompt}", "--stream-json"};
constexpr std::array<RunStep, 1> AMP_RUN = {{{When::always, AMP_LINE}}};

constexpr Args<3> PRINT_STREAM_JSON = {"-p", "--output-format", "stream-json"};
// The resume step names no session, so the {session} value is not used for Cursor runs. The prompt
// comes last as a plain argument.
constexpr std::array<RunStep, 3> CURSOR_RUN = {{
    {When::always, PRINT_STREAM_JSON},
    {When::resume, CONTINUE},
    {When::always, PROMPT},
}};

constexpr Args<3> EXEC_STREAM_JSON = {"exec", "--output-format", "stream-json"};
// Shared by the standard step of DROID_RUN and the standard permission of droid_thread. A
// plan-only run gets no --auto at all, and a full-access run gets its bypass from DROID_RUN_FLAGS.
constexpr Args<2> AUTO_LOW = {"--auto", "low"};
constexpr std::array<RunStep, 3> DROID_RUN = {{
    {When::always, EXEC_STREAM_JSON},
    {When::standard, AUTO_LOW},
    {When::always, PROMPT},
}};

constexpr Args<2> STREAMING_JSON = {"--output-format", "streaming-json"};
// Starts with the value of the --resume or --session-id added just before, then gives the prompt
// as the value of -p. All three entries have to keep this order.
constexpr Args<3> SESSION_PRINT_PROMPT = {"{session}", "-p", "{prompt}"};
constexpr std::array<RunStep, 4> GROK_RUN = {{
    {When::always, STREAMING_JSON},
    {When::resume, RESUME},
    {When::fresh, SESSION_ID},
    {When::always, SESSION_PRINT_PROMPT},
}};

// The mark sits inside a word, so the prompt joins the option in a single argument: the prompt
// "fix it" gives "--print=fix it". Antigravity's threads start with the same words.
constexpr Args<3> PRINT_JOINED_STREAM_JSON = {"--print={prompt}", "--output-format", "stream-json"};
constexpr Args<2> MODE_PLAN = {"--mode", "plan"};
constexpr Args<1> NEW_PROJECT = {"--new-project"};
// The prompt is already in the first step, so there is no PROMPT step at the end; adding one would
// send the prompt twice. Resume and fresh are opposites, so a run either continues or opens a new
// project.
constexpr std::array<RunStep, 4> ANTIGRAVITY_RUN = {{
    {When::always, PRINT_JOINED_STREAM_JSON},
    {When::plan_only, MODE_PLAN},
    {When::resume, CONTINUE},
    {When::fresh, NEW_PROJECT},
}};

// The only words with the {dir} mark. The directory value must be set for Omp and Pi runs, because
// an empty one still produces an argument, and --session-dir would then be followed by an empty
// text.
constexpr Args<5> PRINT_JSON_SESSION_DIR = {"--print", "--mode", "json", "--session-dir", "{dir}"};
constexpr std::array<RunStep, 3> OMP_PI_RUN = {{
    {When::always, PRINT_JSON_SESSION_DIR},
    {When::resume, CONTINUE},
    {When::always, PROMPT},
}};

// Used for the runs and the threads of Command Code, so both ask for the same output format and a
// change reaches both.
constexpr Args<4> COMMAND_CODE_LEADING = {"--print", "--output-format", "json", "--skip-onboarding"};
constexpr std::array<RunStep, 3> COMMAND_CODE_RUN = {{
    {When::always, COMMAND_CODE_LEADING},
    {When::resume, CONTINUE},
    {When::always, PROMPT},
}};

constexpr Args<3> RUN_FORMAT_JSON = {"run", "--format", "json"};
// OpenCode and Kilo share these steps. What differs is in their records: only OpenCode adds
// NO_SELF_UPDATE, a provider-prefixed model and isolated state.
constexpr std::array<RunStep, 3> OPENCODE_KILO_RUN = {{
    {When::always, RUN_FORMAT_JSON},
    {When::resume, CONTINUE},
    {When::always, PROMPT},
}};

// A variable name and its value, set through the run facts of OpenCode so that the program does
// not update itself during a run.
constexpr std::array<std::pair<sv, sv>, 1> NO_SELF_UPDATE = {{{"OPENCODE_DISABLE_AUTOUPDATE", "1"}}};

// ---- Thread turns ----

constexpr Args<5> CLAUDE_THREAD_LEADING = {"-p", "--output-format", "stream-json", "--verbose",
                                           "--include-partial-messages"};
// Holds the option together with its value, unlike the run table, where --permission-mode closes
// the leading words. That is why CLAUDE_THREAD_LEADING stops before the option; giving it there as
// well would leave it without a value.
constexpr Args<2> PERMISSION_PLAN = {"--permission-mode", "plan"};
constexpr Args<2> PERMISSION_ACCEPT_EDITS = {"--permission-mode", "acceptEdits"};
constexpr Args<3> PERMISSION_BYPASS = {"--permission-mode", "bypassPermissions", "--dangerously-skip-permissions"};
constexpr Args<4> OPENCODE_THREAD_LEADING = {"run", "--format", "json", "--thinking"};
// Asks for partial output on top of what PRINT_STREAM_JSON gives Cursor's runs, so a thread's
// output contains pieces that a run's output does not.
constexpr Args<4> CURSOR_THREAD_LEADING = {"-p", "--output-format", "stream-json", "--stream-partial-output"};
constexpr Args<3> CURSOR_STANDARD = {"--sandbox", "enabled", "--auto-review"};
constexpr Args<2> MODE_ASK = {"--mode", "ask"};
constexpr Args<3> GROK_THREAD_LEADING = {"--output-format", "streaming-json", "-p"};
constexpr Args<1> SANDBOX = {"--sandbox"};
// Leaves out the --session-dir that Omp and Pi runs get: their threads name the session through
// the session option of generic_thread instead.
constexpr Args<3> PRINT_MODE_JSON = {"--print", "--mode", "json"};

// Sets no words or options, because the codex_app_server runner is named in place of a command
// line made from leading words and permissions.
constexpr AgentThreadFacts codex_thread()
{
    AgentThreadFacts facts;
    facts.accepted = true;
    facts.runner = ThreadRunner::codex_app_server;
    facts.read_only_turns = true;
    facts.read_only_editor_actions = true;
    return facts;
}

// The one thread description with an option for a new session, so Claude can be told the id from
// the first turn on. Plan turns and other read-only turns get the same words, as both use the plan
// permission mode; Cursor has a different mode for each.
constexpr AgentThreadFacts claude_thread()
{
    AgentThreadFacts facts;
    facts.accepted = true;
    facts.runner = ThreadRunner::claude;
    facts.leading = CLAUDE_THREAD_LEADING;
    facts.model_option = MODEL;
    facts.effort_option = "--effort";
    facts.session_option = "--resume";
    facts.new_session_option = "--session-id";
    facts.standard = PERMISSION_ACCEPT_EDITS;
    facts.yolo = PERMISSION_BYPASS;
    facts.read_only_turns = true;
    facts.read_only_plan = PERMISSION_PLAN;
    facts.read_only_other = PERMISSION_PLAN;
    facts.order = ThreadLineOrder::permission_first;
    facts.read_only_editor_actions = true;
    return facts;
}

// Only yolo turns have permission words. The standard field stays unset and read-only turns are
// not offered, in line with OpenCode's capabilities, which leave READ_ONLY out.
constexpr AgentThreadFacts opencode_thread()
{
    AgentThreadFacts facts;
    facts.accepted = true;
    facts.runner = ThreadRunner::opencode;
    facts.leading = OPENCODE_THREAD_LEADING;
    facts.model_option = MODEL;
    facts.effort_option = "--variant";
    facts.session_option = "--session";
    facts.yolo = AUTO;
    facts.order = ThreadLineOrder::session_first;
    return facts;
}

// Fills in what the agents of the generic runner have in common. The model option is fixed to
// --model, while empty views or templates mean that the agent has no such words: Cursor passes no
// effort option, and Omp and Pi pass no permission words. Read-only turns stay off unless the
// caller sets them on the result, as cursor_thread and droid_thread do.
constexpr AgentThreadFacts generic_thread(ArgumentTemplate leading, sv effort, sv session, ArgumentTemplate standard,
                                          ArgumentTemplate yolo, ThreadLineOrder order)
{
    AgentThreadFacts facts;
    facts.accepted = true;
    facts.runner = ThreadRunner::generic;
    facts.leading = leading;
    facts.model_option = MODEL;
    facts.effort_option = effort;
    facts.session_option = session;
    facts.standard = standard;
    facts.yolo = yolo;
    facts.order = order;
    return facts;
}

// Adds the read-only turns that generic_thread leaves off, with --mode plan for plan turns and
// --mode ask for the others. The empty effort option matches CURSOR_FLAGS.
constexpr AgentThreadFacts cursor_thread()
{
    auto facts = generic_thread(CURSOR_THREAD_LEADING, {}, "--resume", CURSOR_STANDARD, FORCE,
                                ThreadLineOrder::permission_last);
    facts.read_only_turns = true;
    facts.read_only_plan = MODE_PLAN;
    facts.read_only_other = MODE_ASK;
    facts.read_only_editor_actions = true;
    return facts;
}

// Read-only turns are switched on without words of their own, so the fields that hold such words
// for Claude and Cursor stay unset here.
constexpr AgentThreadFacts droid_thread()
{
    auto facts = generic_thread(EXEC_STREAM_JSON, "--reasoning-effort", "--session-id", AUTO_LOW,
                                SKIP_PERMISSIONS_UNSAFE, ThreadLineOrder::permission_last);
    facts.read_only_turns = true;
    facts.read_only_editor_actions = true;
    return facts;
}

// The leading words already contain {prompt}, which prompt_in_leading records. The two have to
// change together: other leading words without the mark would need this field off. A thread
// without a session opens a new project, as a fresh run does.
constexpr AgentThreadFacts antigravity_thread()
{
    auto facts = generic_thread(PRINT_JOINED_STREAM_JSON, "--effort", "--conversation", SANDBOX, SKIP_PERMISSIONS,
                                ThreadLineOrder::permission_first);
    facts.without_session = NEW_PROJECT;
    facts.prompt_in_leading = true;
    return facts;
}

// Gemini and DeepSeek threads are accepted (and stored) but no runner serves
// them; Gemini's thread editor still offers the read-only actions.
constexpr AgentThreadFacts unserved_thread(bool read_only_editor_actions)
{
    AgentThreadFacts facts;
    facts.accepted = true;
    facts.read_only_editor_actions = read_only_editor_actions;
    return facts;
}

// ---- Model discovery ----

constexpr sv PROBED_DETAIL = "Models reported by the CLI for its configured account and providers.";
// The default text for both the plain and the refreshed listing in listed; OpenCode, Kilo and
// Droid pass their own.
constexpr sv LISTED_DETAIL = "Models reported by the CLI for its configured providers.";
constexpr sv PROVIDERS_DETAIL = "Models reported by CLI providers.";
constexpr sv REFRESHED_DETAIL = "Models refreshed from CLI providers.";
constexpr sv DROID_DETAIL = "Models reported by Droid.";

// Switches plugins and apps off for the probe, since it needs only the server's answer about
// models.
constexpr Args<5> CODEX_PROBE = {"-c", "features.plugins=false", "-c", "features.apps=false", "app-server"};
// Keeps the model question free of side effects: no session is stored, the strict and empty server
// configuration starts no MCP server, and the settings turn all hooks off.
constexpr Args<12> CLAUDE_PROBE = {"-p",
                                   "--input-format",
                                   "stream-json",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--no-session-persistence",
                                   "--strict-mcp-config",
                                   "--mcp-config",
                                   R"({"mcpServers":{}})",
                                   "--settings",
                                   R"({"disableAllHooks":true})"};
constexpr Args<4> COPILOT_PROBE = {"--headless", "--stdio", "--no-auto-update", "--disable-builtin-mcps"};
constexpr Args<1> CLINE_PROBE = {"--acp"};

constexpr Args<1> MODELS = {"models"};
constexpr Args<2> MODELS_REFRESH = {"models", "--refresh"};
constexpr Args<2> MODELS_JSON = {"models", "--json"};
constexpr Args<3> MODELS_REFRESH_JSON = {"models", "refresh", "--json"};
constexpr Args<1> LIST_MODELS = {"--list-models"};
// Serves as the help arguments of both Codex and Droid. It is also Droid's model listing, because
// its models are read from a section of this help text, so one output answers both the
// compatibility check and the model list.
constexpr Args<2> EXEC_HELP = {"exec", "--help"};

// For programs that are asked over a protocol and print no list. The listing words stay unset, and
// both details get the same text because there is no separate refresh. Only Copilot sets
// content_length, for messages framed by a length header.
constexpr AgentDiscoveryFacts probed(ModelProbe probe, ArgumentTemplate arguments, bool content_length = false)
{
    AgentDiscoveryFacts facts;
    facts.probe = probe;
    facts.probe_arguments = arguments;
    facts.content_length_framing = content_length;
    facts.listing_detail = PROBED_DETAIL;
    facts.refresh_detail = PROBED_DETAIL;
    return facts;
}

// For programs that print their models. A program without a refresh command gets the same words
// twice, as Grok does with models; OpenCode instead adds --refresh. The parser has to fit the form
// in which these very words make the program print, so both are chosen together.
constexpr AgentDiscoveryFacts listed(ArgumentTemplate listing, ArgumentTemplate refresh, ModelListingParser parser,
                                     sv detail = LISTED_DETAIL, sv refresh_detail = LISTED_DETAIL)
{
    AgentDiscoveryFacts facts;
    facts.listing = listing;
    facts.refresh_listing = refresh;
    facts.parser = parser;
    facts.listing_detail = detail;
    facts.refresh_detail = refresh_detail;
    return facts;
}

// ---- Tool servers ----

constexpr AgentToolServerFacts on_command_line(ToolServerVariant variant)
{
    return {ToolServerRoute::command_line_configuration, variant, {}};
}
constexpr AgentToolServerFacts inline_arguments(ToolServerVariant variant)
{
    return {ToolServerRoute::inline_arguments, variant, {}};
}
// The file is a relative path and may contain the {session} mark, as for Cline and Pi, which gives
// each session a file of its own. The others name one fixed file per project.
constexpr AgentToolServerFacts in_file(ToolServerVariant variant, sv file)
{
    return {ToolServerRoute::project_file, variant, file};
}

// Wraps the result of one of the route builders, which leave this field at its default. Codex is
// the only agent that uses it.
constexpr AgentToolServerFacts with_browser_instructions(AgentToolServerFacts facts)
{
    facts.browser_instructions = true;
    return facts;
}

// ---- Assigned skills ----

using SD = SkillsDelivery;

constexpr AgentSkillsFacts CODEX_SKILLS{.delivery = SD::developer_instructions, .on_command_line = true};
// Shared by Claude and Droid, so changing the option for one of them needs a constant of its own.
constexpr AgentSkillsFacts SYSTEM_PROMPT_FILE{.delivery = SD::prompt_file_option,
                                              .option = "--append-system-prompt-file"};
constexpr AgentSkillsFacts OPENCODE_SKILLS{.delivery = SD::configuration_variable,
                                           .variable = "OPENCODE_CONFIG_CONTENT",
                                           .folder = "opencode-skills"};
// Differs from OpenCode's entry not just in the variable and folder but also in being strict.
constexpr AgentSkillsFacts KILO_SKILLS{.delivery = SD::configuration_variable,
                                       .variable = "KILO_CONFIG_CONTENT",
                                       .folder = "kilo-skills",
                                       .strict = true};
constexpr AgentSkillsFacts COPILOT_SKILLS{.delivery = SD::instructions_folder_variable,
                                          .variable = "COPILOT_CUSTOM_INSTRUCTIONS_DIRS"};
constexpr AgentSkillsFacts GOOSE_SKILLS{.delivery = SD::prompt_file_variable, .variable = "GOOSE_MOIM_MESSAGE_FILE"};
constexpr AgentSkillsFacts CLINE_SKILLS{.delivery = SD::working_directory_folder, .folder = ".cline/skills"};
constexpr AgentSkillsFacts AMP_SKILLS{.delivery = SD::settings_file,
                                      .option = "--settings-file",
                                      .folder = "amp-skills"};
constexpr AgentSkillsFacts CURSOR_SKILLS{.delivery = SD::plugin_folder,
                                         .option = "--plugin-dir",
                                         .folder = "cursor-plugin"};
// The --rules option is also one of the GROK_IDENTITY entries, so a program that passes the
// identity check has the option that delivers the skills.
constexpr AgentSkillsFacts GROK_SKILLS{.delivery = SD::prompt_option, .option = "--rules", .on_command_line = true};
// Antigravity starts working on its interactive prompt at once.
constexpr AgentSkillsFacts ANTIGRAVITY_SKILLS{
    .delivery = SD::prompt_option,
    .option = "--prompt-interactive",
    .lead = "Load these Quillmarrow-assigned skills for this session. Do not take project actions yet.\n\n",
    .on_command_line = true,
    .counts_as_input = true};
// The value is a file here too, although the option has no -file ending as the one in
// SYSTEM_PROMPT_FILE does; the delivery kind tells this, not the option's name.
constexpr AgentSkillsFacts OMP_SKILLS{.delivery = SD::prompt_file_option, .option = "--append-system-prompt"};
// Shared by Command Code and Pi, which both take a folder through --skill.
constexpr AgentSkillsFacts SKILL_FOLDER{.delivery = SD::folder_option,
                                        .option = "--skill",
                                        .folder = "assigned-skills"};

// The "grok" program published on the npm registry is another program: it
// has neither of these.
constexpr Args<2> GROK_IDENTITY = {"--session-id", "--rules"};

// ---- The command-line manifest: help, required entries, support, capabilities ----

using FA = FullAccessControl;
using AS = AdapterSupport;
using CS = ContinuationSupport;
using MD = ModelDiscoverySupport;

constexpr Args<1> HELP = {"--help"};
// OpenCode, Goose and Kilo are driven through their run subcommand, so the required options are
// looked for in the help of that subcommand and not in the general one.
constexpr Args<2> RUN_HELP = {"run", "--help"};

// Each list is compared with the output of the help arguments in the same manifest entry, here
// exec --help. The two must be changed together: an option that only another help text names would
// be reported as missing.
constexpr Args<2> CODEX_ENTRIES = {"exec", "--json"};
constexpr Args<3> CLAUDE_ENTRIES = {"-p", "--output-format", "--permission-mode"};
constexpr Args<2> OPENCODE_ENTRIES = {"run", "--format"};
constexpr Args<4> COPILOT_ENTRIES = {"--prompt", "--output-format", "--allow-all", "--model"};
// The two extension options are required because Goose gets its tool servers as arguments on the
// line, by way of TS::goose_extensions.
constexpr Args<5> GOOSE_ENTRIES = {"run", "--output-format", "--text", "--with-extension",
                                   "--with-streamable-http-extension"};
constexpr Args<4> CLINE_ENTRIES = {"--json", "--auto-approve", "--thinking", "--model"};
// The last entry is a settings key and not an option; it is matched against the tokens of the help
// like the rest.
constexpr Args<4> AMP_ENTRIES = {"--execute", "--stream-json", "--mcp-config", "amp.dangerouslyAllowAll"};
constexpr Args<7> CURSOR_ENTRIES = {"--print", "--output-format", "--model",      "--resume",
                                    "--force", "--sandbox",       "--auto-review"};
constexpr Args<8> DROID_ENTRIES = {"exec",    "--output-format",           "stream-json",
                                   "--auto",  "--skip-permissions-unsafe", "--session-id",
                                   "--model", "--reasoning-effort"};
constexpr Args<6> GROK_ENTRIES = {"-p",       "--output-format",  "--model",
                                  "--resume", "--always-approve", "--reasoning-effort"};
constexpr Args<7> ANTIGRAVITY_ENTRIES = {"--print",        "--output-format", "--mode",
                                         "--conversation", "--effort",        "--dangerously-skip-permissions",
                                         "--sandbox"};
constexpr Args<3> OMP_ENTRIES = {"--mode", "--print", "--resume"};
constexpr Args<3> COMMAND_CODE_ENTRIES = {"--output-format", "--print", "--yolo"};
constexpr Args<3> PI_ENTRIES = {"--mode", "--print", "--session"};
constexpr Args<2> KILO_ENTRIES = {"--format", "--session"};
constexpr Args<2> UNSUPPORTED_ENTRIES = {"--profile", "--patch"};

// Capabilities are stated in parts, joined with "|": a part sets what it
// names, and the continuation of the part that names one.
using Caps = AgentCliCapabilities;

// Joins two parts into a copy of the left one. A boolean is set when either side sets it, so a
// part can add but never take away. For the two enumerations the right side wins if it names a
// value: CLI_MANAGED | REPLAYED ends with context_replay. A new capability field needs a line
// here, or its value is lost whenever it stands on the right.
constexpr Caps operator|(Caps a, const Caps& b)
{
    a.cli_managed_authentication = a.cli_managed_authentication || b.cli_managed_authentication;
    a.cancellation = a.cancellation || b.cancellation;
    // The value unsupported is read as "not named", so joining EFFORT to NATIVE keeps native. It
    // follows that no part can set a continuation back to unsupported.
    if (b.continuation != CS::unsupported)
        a.continuation = b.continuation;
    a.effort_selection = a.effort_selection || b.effort_selection;
    if (b.model_discovery != MD::unsupported)
        a.model_discovery = b.model_discovery;
    a.model_selection = a.model_selection || b.model_selection;
    a.heuristic_needs_input = a.heuristic_needs_input || b.heuristic_needs_input;
    a.text_output = a.text_output || b.text_output;
    a.plugins = a.plugins || b.plugins;
    a.read_only = a.read_only || b.read_only;
    a.skills = a.skills || b.skills;
    a.team_run = a.team_run || b.team_run;
    a.task = a.task || b.task;
    a.thread = a.thread || b.thread;
    a.routine = a.routine || b.routine;
    return a;
}

// Every runnable agent's runs can be cancelled, and its wait for input is
// read from what it prints.
constexpr Caps WATCHED{.cancellation = true, .heuristic_needs_input = true};
// The program keeps its own sign-in.
constexpr Caps CLI_MANAGED = WATCHED | Caps{.cli_managed_authentication = true};
constexpr Caps NATIVE{.continuation = CS::native};
constexpr Caps REPLAYED{.continuation = CS::context_replay};
// Model discovery and model selection are granted together, so an agent joined with this part
// needs discovery facts as well as a model option.
constexpr Caps CHOSEN_MODELS{.model_discovery = MD::native, .model_selection = true};
constexpr Caps EFFORT{.effort_selection = true};
constexpr Caps READ_ONLY{.read_only = true};
constexpr Caps TEXT_OUTPUT{.text_output = true};
// Team runs and tasks, with plugins and skills.
constexpr Caps TEAM_WORK{.plugins = true, .skills = true, .team_run = true, .task = true};
// Every kind of work, with the model and effort chosen.
constexpr Caps EVERY_WORK = TEAM_WORK | CHOSEN_MODELS | EFFORT | Caps{.thread = true, .routine = true};
// Team runs, tasks and threads with the model chosen, but neither plugins nor
// skills.
constexpr Caps PLAIN_WORK = CHOSEN_MODELS | Caps{.team_run = true, .task = true, .thread = true};

// Gemini, Aider and DeepSeek share it: their executable and command text are
// empty.
constexpr AgentCliAdapter UNSUPPORTED_CLI{.display_name = "Unsupported CLI",
                                          .executable = "",
                                          .command_text = "",
                                          .help_arguments = HELP,
                                          .required_entries = UNSUPPORTED_ENTRIES,
                                          .key_entry = "--profile",
                                          .support = AS::experimental,
                                          .kind = AgentKind::deepseek,
                                          .full_access = FA::unsupported,
                                          .has_read_only_mode = false,
                                          .capabilities = CLI_MANAGED | REPLAYED | TEXT_OUTPUT};

// What a runnable agent's manifest entry says beyond its record: the entry's
// display name is the profile name, its command text the id, its kind the
// record's and its read-only mode that of its capabilities.
struct Manifest {
    // These are passed by position in FACTS, so the order of the fields matters: exchanging two of
    // the same type, such as help and required, would still compile.
    ArgumentTemplate help;
    ArgumentTemplate required;
    // One of the entries in required; each runnable record repeats a word from its own list.
    sv key_entry;
    AdapterSupport support;
    FullAccessControl full_access;
    // Its read_only value also becomes has_read_only_mode, so the two cannot disagree.
    Caps capabilities;
    // Where the program is not named as the agent's id.
    sv executable = {};
};

// A runnable agent's record: its manifest entry is completed from the
// record, and its terminals and runs share the launch flags.
constexpr AgentFacts runnable(AgentFacts facts, const Manifest& manifest, const AgentLaunchFlags& flags)
{
    // The executable falls back to the id: Grok gets "grok" for both, while Cursor gets the
    // executable "cursor-agent" and the command text "cursor". The id must not be empty, since a
    // filled executable is what marks an agent as runnable further down.
    facts.cli = {.display_name = facts.names.profile_name,
                 .executable = manifest.executable.empty() ? facts.id : manifest.executable,
                 .command_text = facts.id,
                 .help_arguments = manifest.help,
                 .required_entries = manifest.required,
                 .key_entry = manifest.key_entry,
                 .support = manifest.support,
                 .kind = facts.kind,
                 .full_access = manifest.full_access,
                 .has_read_only_mode = manifest.capabilities.read_only,
                 .capabilities = manifest.capabilities};
    // Overwrites whatever flags the record came with. An agent whose terminal needs other flags
    // than its runs must therefore change them after this call, as Droid does.
    facts.terminal.flags = flags;
    facts.run.flags = flags;
    // Only a record without a slug gets its id. Grok keeps "grokbuild" and Command Code keeps
    // "commandcode", so for these two the id and the run name differ.
    if (facts.run.slug.empty())
        facts.run.slug = facts.id;
    return facts;
}

// Gemini, Aider and DeepSeek can no longer be run: they share the
// unsupported entry and keep their run names for the runs already stored.
constexpr AgentFacts retired(AgentFacts facts)
{
    // The shared entry carries the kind deepseek for all who use it. For Gemini and Aider,
    // cli.kind therefore differs from the record's own kind, and the latter is the one to go by.
    facts.cli = UNSUPPORTED_CLI;
    if (facts.run.slug.empty())
        facts.run.slug = facts.id;
    return facts;
}

// Has to enclose runnable, never the reverse, because runnable sets the terminal flags itself and
// would undo the change.
constexpr AgentFacts with_terminal_flags(AgentFacts facts, const AgentLaunchFlags& flags)
{
    facts.terminal.flags = flags;
    return facts;
}

using TS = ToolServerVariant;
using LP = ModelListingParser;
using PP = PromptPlacement;
using TO = ThreadLineOrder;
using OP = AgentOutputParser;

// The place of a record is its lookup index, so a new agent goes where its AgentKind value puts
// it. The size here has to grow with it, and so does RUNNABLE_AGENTS if the agent can be run.
// Designated initializers must also follow the order in which the fields are declared.
constexpr std::array<AgentFacts, 18> FACTS = {{
    runnable(
        {.kind = AgentKind::codex,
         .id = "codex",
         .names = {.profile_name = "Codex"},
         .terminal = {.leading = CODEX_TERMINAL, .resume = codex_resume(), .skills = CODEX_SKILLS},
         .run = {.line = CODEX_RUN, .prompt = PP::positional, .terminal_name = "Codex agent run", .output_files = true},
         .thread = codex_thread(),
         .discovery = probed(ModelProbe::codex_app_server, CODEX_PROBE),
         .tool_servers = with_browser_instructions(on_command_line(TS::codex_overrides)),
         .parser = OP::codex,
         .account_actions = true,
         .team_orchestrator = true},
        {EXEC_HELP, CODEX_ENTRIES, "--json", AS::supported, FA::flag, WATCHED | NATIVE | EVERY_WORK | READ_ONLY},
        CODEX_FLAGS),
    runnable({.kind = AgentKind::claude,
              .id = "claude",
              .names = {.profile_name = "Claude Code", .other_names = {"Claude"}},
              .terminal = {.resume = pinned("--resume", "--session-id"), .skills = SYSTEM_PROMPT_FILE},
              .run = {.line = CLAUDE_RUN, .prompt = PP::positional, .terminal_name = "Claude agent run"},
              .thread = claude_thread(),
              .discovery = probed(ModelProbe::claude_stream, CLAUDE_PROBE),
              .tool_servers = on_command_line(TS::claude_flags),
              .parser = OP::claude,
              // "cannot be used with root/sudo privileges"
              .refuses_full_access_as_root = true,
              .account_actions = true,
              .account_command = "auth",
              .team_orchestrator = true},
             {HELP, CLAUDE_ENTRIES, "--output-format", AS::supported, FA::flag,
              WATCHED | NATIVE | EVERY_WORK | READ_ONLY},
             CLAUDE_FLAGS),
    runnable({.kind = AgentKind::opencode,
              .id = "opencode",
              .names = {.profile_name = "OpenCode"},
              .terminal = {.resume = found_later(continues(SESSION, CONTINUE), SessionDiscovery::opencode_store),
                           .skills = OPENCODE_SKILLS},
              .run = {.line = OPENCODE_KILO_RUN,
                      .prompt = PP::positional,
                      .terminal_name = "Opencode agent run",
                      .environment = NO_SELF_UPDATE,
                      .provider_prefixed_model = true,
                      .isolated_state = true},
              .thread = opencode_thread(),
              .discovery = listed(MODELS, MODELS_REFRESH, LP::path_lines, PROVIDERS_DETAIL, REFRESHED_DETAIL),
              .tool_servers = on_command_line(TS::opencode_variable),
              .parser = OP::opencode,
              .account_actions = true,
              .account_command = "auth",
              .team_orchestrator = true},
             {RUN_HELP, OPENCODE_ENTRIES, "--format", AS::supported, FA::flag, WATCHED | NATIVE | EVERY_WORK},
             OPENCODE_FLAGS),
    retired({.kind = AgentKind::gemini,
             .id = "gemini",
             .names = {.profile_name = "Gemini CLI", .other_names = {"Gemini"}},
             .terminal = {.resume = retired_resume(true)},
             .run = {.terminal_name = "Gemini agent run"},
             .thread = unserved_thread(true),
             .tool_servers = in_file(TS::gemini_settings, ".gemini/settings.json")}),
    runnable({.kind = AgentKind::copilot,
              .id = "copilot",
              .names = {.profile_name = "GitHub Copilot CLI", .other_names = {"Copilot", "GitHub Copilot"}},
              .terminal = {.resume = pinned("--session-id", "--session-id"), .skills = COPILOT_SKILLS},
              .run = {.line = COPILOT_RUN,
                      .prompt = PP::option_value,
                      .prompt_option = "--prompt",
                      .terminal_name = "Copilot agent run"},
              .discovery = probed(ModelProbe::copilot_rpc, COPILOT_PROBE, true),
              .tool_servers = inline_arguments(TS::copilot_inline)},
             {HELP, COPILOT_ENTRIES, "--output-format", AS::supported, FA::flag,
              CLI_MANAGED | NATIVE | CHOSEN_MODELS | TEXT_OUTPUT | TEAM_WORK},
             COPILOT_FLAGS),
    retired({.kind = AgentKind::aider,
             .id = "aider",
             .names = {.profile_name = "Aider"},
             .terminal = {.resume = retired_resume()},
             .run = {.terminal_name = "Aider agent run"}}),
    runnable({.kind = AgentKind::goose,
              .id = "goose",
              .names = {.profile_name = "Goose"},
              .terminal = {.resume = goose_resume(), .skills = GOOSE_SKILLS},
              .run = {.line = GOOSE_RUN,
                      .prompt = PP::option_value,
                      .prompt_option = "--text",
                      .terminal_name = "Goose agent run"},
              .tool_servers = inline_arguments(TS::goose_extensions),
              .parser = OP::goose},
             {RUN_HELP, GOOSE_ENTRIES, "--output-format", AS::supported, FA::goose, CLI_MANAGED | NATIVE | TEAM_WORK},
             {}),
    runnable({.kind = AgentKind::cline,
              .id = "cline",
              .names = {.profile_name = "Cline CLI", .other_names = {"Cline"}},
              // Without full access Cline asks before each step.
              .terminal = {.standard = AUTO_APPROVE_FALSE,
                           .resume = found_later(continues(ID, {}), SessionDiscovery::history_command),
                           .skills = CLINE_SKILLS},
              .run = {.line = CLINE_RUN,
                      .prompt = PP::positional,
                      .terminal_name = "Cline agent run",
                      .continues_with_prompt = true},
              .discovery = probed(ModelProbe::cline_acp, CLINE_PROBE),
              .tool_servers = in_file(TS::cline_settings, ".quillmarrow/cline/mcp-{session}.json")},
             {HELP, CLINE_ENTRIES, "--json", AS::supported, FA::flag,
              CLI_MANAGED | REPLAYED | CHOSEN_MODELS | EFFORT | READ_ONLY | TEAM_WORK},
             CLINE_FLAGS),
    runnable({.kind = AgentKind::amp,
              .id = "amp",
              .names = {.profile_name = "Amp"},
              .terminal = {.resume = found_later(continues(THREADS_CONTINUE, THREADS_CONTINUE_LAST, true)),
                           .skills = AMP_SKILLS},
              .run = {.line = AMP_RUN,
                      .prompt = PP::option_value,
                      .prompt_option = "--execute",
                      .terminal_name = "Amp agent run",
                      .continues_with_prompt = true},
              .tool_servers = inline_arguments(TS::amp_inline)},
             {HELP, AMP_ENTRIES, "--stream-json", AS::supported, FA::flag, CLI_MANAGED | REPLAYED | TEAM_WORK},
             AMP_FLAGS),
    runnable({.kind = AgentKind::cursor,
              .id = "cursor",
              .names = {.profile_name = "Cursor Agent", .other_names = {"Cursor"}},
              .terminal = {.resume = found_later(continues(RESUME, CONTINUE)), .skills = CURSOR_SKILLS},
              .run = {.line = CURSOR_RUN, .prompt = PP::positional, .terminal_name = "Cursor agent run"},
              .thread = cursor_thread(),
              .discovery = listed(LIST_MODELS, LIST_MODELS, LP::dash_described),
              .tool_servers = in_file(TS::cursor_file, ".cursor/mcp.json")},
             {HELP, CURSOR_ENTRIES, "--output-format", AS::supported, FA::flag,
              CLI_MANAGED | NATIVE | CHOSEN_MODELS |
                  Caps{.plugins = true, .team_run = true, .task = true, .thread = true, .routine = true},
              "cursor-agent"},
             CURSOR_FLAGS),
    with_terminal_flags(
        runnable({.kind = AgentKind::droid,
                  .id = "droid",
                  .names = {.profile_name = "Droid"},
                  .terminal = {.resume = found_later(continues(RESUME, RESUME_LAST), SessionDiscovery::entries_index,
                                                     ".factory/cache/session-discovery-index.json"),
                               .skills = SYSTEM_PROMPT_FILE},
                  .run = {.line = DROID_RUN,
                          .prompt = PP::positional,
                          .terminal_name = "Droid agent run",
                          .continues_with_prompt = true},
                  .thread = droid_thread(),
                  .discovery = listed(EXEC_HELP, EXEC_HELP, LP::help_section, DROID_DETAIL, DROID_DETAIL),
                  .tool_servers = in_file(TS::standard_file, ".factory/mcp.json")},
                 {EXEC_HELP, DROID_ENTRIES, "stream-json", AS::supported, FA::flag,
                  CLI_MANAGED | REPLAYED | EVERY_WORK},
                 DROID_RUN_FLAGS),
        DROID_TERMINAL_FLAGS),
    retired({.kind = AgentKind::deepseek,
             .id = "deepseek",
             .run = {.terminal_name = "DeepSeekHarness agent run",
                     .slug = "deepseekharness",
                     .continues_with_prompt = true},
             .thread = unserved_thread(false)}),
    runnable({.kind = AgentKind::grok,
              .id = "grok",
              .names = {.profile_name = "Grok Build"},
              .terminal = {.resume = fails_without_input(
                               pinned("--resume", "--session-id", ResumeCondition::restored_with_explicit_id)),
                           .skills = GROK_SKILLS},
              .run = {.line = GROK_RUN,
                      .prompt = PP::print_flag,
                      .terminal_name = "GrokBuild agent run",
                      .slug = "grokbuild"},
              .thread = generic_thread(GROK_THREAD_LEADING, "--reasoning-effort", "--resume", {}, ALWAYS_APPROVE,
                                       TO::permission_last),
              .discovery = listed(MODELS, MODELS, LP::bulleted),
              .tool_servers = in_file(TS::grok_toml, ".grok/config.toml"),
              .identity_entries = GROK_IDENTITY},
             {HELP, GROK_ENTRIES, "--output-format", AS::supported, FA::flag, CLI_MANAGED | NATIVE | EVERY_WORK},
             GROK_FLAGS),
    runnable({.kind = AgentKind::antigravity,
              .id = "antigravity",
              .names = {.profile_name = "Antigravity"},
              .terminal = {.resume = antigravity_resume(), .skills = ANTIGRAVITY_SKILLS},
              .run = {.line = ANTIGRAVITY_RUN,
                      .prompt = PP::print_joined,
                      .prompt_option = "--print",
                      .terminal_name = "Antigravity agent run"},
              .thread = antigravity_thread(),
              .discovery = listed(MODELS, MODELS, LP::tab_separated),
              .tool_servers = in_file(TS::standard_file, ".agents/mcp_config.json")},
             {HELP, ANTIGRAVITY_ENTRIES, "--conversation", AS::supported, FA::flag,
              CLI_MANAGED | NATIVE | EVERY_WORK | READ_ONLY, "agy"},
             ANTIGRAVITY_FLAGS),
    runnable({.kind = AgentKind::omp,
              .id = "omp",
              .names = {.profile_name = "Oh My Pi"},
              .terminal = {.resume = keeps_replay(continues(RESUME, CONTINUE)), .skills = OMP_SKILLS},
              .run = {.line = OMP_PI_RUN, .prompt = PP::positional, .terminal_name = "Omp agent run"},
              .thread = generic_thread(PRINT_MODE_JSON, "--thinking", "--resume", {}, {}, TO::permission_first),
              .discovery = listed(MODELS_JSON, MODELS_REFRESH_JSON, LP::json_lines),
              .tool_servers = in_file(TS::standard_file, ".omp/mcp.json")},
             {HELP, OMP_ENTRIES, "--mode", AS::conditionally_supported, FA::flag,
              CLI_MANAGED | NATIVE | PLAIN_WORK | EFFORT},
             OMP_FLAGS),
    runnable({.kind = AgentKind::command_code,
              .id = "command-code",
              .names = {.profile_name = "Command Code"},
              .terminal = {.resume = keeps_replay(continues(SESSION, CONTINUE)), .skills = SKILL_FOLDER},
              .run = {.line = COMMAND_CODE_RUN,
                      .prompt = PP::positional,
                      .terminal_name = "CommandCode agent run",
                      .slug = "commandcode"},
              .thread = generic_thread(COMMAND_CODE_LEADING, "--effort", "--session", {}, YOLO, TO::permission_first),
              .discovery = listed(LIST_MODELS, LIST_MODELS, LP::two_space_columns),
              .tool_servers = in_file(TS::standard_file, ".mcp.json")},
             {HELP, COMMAND_CODE_ENTRIES, "--output-format", AS::conditionally_supported, FA::flag,
              CLI_MANAGED | NATIVE | PLAIN_WORK | EFFORT},
             COMMAND_CODE_FLAGS),
    runnable({.kind = AgentKind::pi,
              .id = "pi",
              .names = {.profile_name = "Pi"},
              .terminal = {.resume = keeps_replay(continues(SESSION, CONTINUE)), .skills = SKILL_FOLDER},
              .run = {.line = OMP_PI_RUN, .prompt = PP::positional, .terminal_name = "Pi agent run"},
              .thread = generic_thread(PRINT_MODE_JSON, "--thinking", "--session", {}, {}, TO::permission_first),
              .discovery = listed(LIST_MODELS, LIST_MODELS, LP::provider_columns),
              .tool_servers = in_file(TS::pi_extension, ".quillmarrow/browser/pi-{session}.mjs")},
             {HELP, PI_ENTRIES, "--mode", AS::conditionally_supported, FA::none,
              CLI_MANAGED | NATIVE | PLAIN_WORK | EFFORT},
             PI_FLAGS),
    runnable({.kind = AgentKind::kilo,
              .id = "kilo",
              .names = {.profile_name = "Kilo Code"},
              .terminal = {.resume = keeps_replay(continues(SESSION, CONTINUE)), .skills = KILO_SKILLS},
              .run = {.line = OPENCODE_KILO_RUN, .prompt = PP::positional, .terminal_name = "Kilo agent run"},
              .thread = generic_thread(RUN_FORMAT_JSON, "--variant", "--session", {}, AUTO, TO::permission_first),
              .discovery = listed(MODELS, MODELS_REFRESH, LP::path_lines, PROVIDERS_DETAIL, REFRESHED_DETAIL),
              .tool_servers = on_command_line(TS::kilo_variable)},
             {RUN_HELP, KILO_ENTRIES, "--format", AS::conditionally_supported, FA::flag,
              CLI_MANAGED | NATIVE | PLAIN_WORK},
             KILO_FLAGS),
}};

// Checks at compile time what agent_facts relies on when it indexes without a search: record i has
// the kind with the value i. This also requires the kinds to count up from zero without gaps.
constexpr bool in_kind_order()
{
    for (std::size_t i = 0; i < FACTS.size(); ++i)
        if (static_cast<std::size_t>(FACTS[i].kind) != i)
            return false;
    // Catches a kind that was added to ALL_AGENT_KINDS without a record, which the loop cannot see
    // because it visits only existing records.
    return FACTS.size() == ALL_AGENT_KINDS.size();
}
static_assert(in_kind_order(), "one record per agent, in AgentKind order");

// The runnable agents' entries, in kind order; the unsupported agents'
// shared entry is not among them.
constexpr std::size_t RUNNABLE_AGENTS = 15;
// Copies the manifest entries of all records that have an executable, keeping their order. It is
// evaluated at compile time, where a 16th entry would make at() throw and so stop the build. Too
// few entries would leave default ones at the end without an error, which the count in the
// assertion below rules out.
constexpr std::array<AgentCliAdapter, RUNNABLE_AGENTS> runnable_adapters()
{
    std::array<AgentCliAdapter, RUNNABLE_AGENTS> adapters{};
    std::size_t count = 0;
    for (const auto& facts : FACTS)
        if (!facts.cli.executable.empty())
            adapters.at(count++) = facts.cli;
    return adapters;
}
constexpr auto MANIFEST = runnable_adapters();
static_assert(std::count_if(FACTS.begin(), FACTS.end(),
                            [](const AgentFacts& facts) { return !facts.cli.executable.empty(); }) == RUNNABLE_AGENTS,
              "every runnable agent has a manifest entry");

// Decides whether one step belongs on the line. Each request is exactly one of plan-only, standard
// or full access, and plan-only wins: with both plan_only and full_access set, the plan_only,
// restricted and always steps apply, and the standard, full_access and not_plan_only steps do not.
bool step_applies(RunStepCondition when, const RunLineInput& input)
{
    const bool full = input.full_access && !input.plan_only;
    switch (when) {
    case When::always: return true;
    case When::plan_only: return input.plan_only;
    case When::not_plan_only: return !input.plan_only;
    case When::standard: return !input.plan_only && !input.full_access;
    // Covers standard and plan-only runs together, so it is wider than standard. It is the exact
    // opposite of full_access, which the Codex table needs to get one network setting every time.
    case When::restricted: return !full;
    case When::full_access: return full;
    // This and fresh are opposites and do not depend on the access mode, so a table that pairs
    // them always gets one of the two.
    case When::resume: return input.resume;
    case When::fresh: return !input.resume;
    }
    // Reached only by a value that is none of the cases above; such a step is left out of the
    // line.
    return false;
}

}  // namespace

// There is no range check, so the kind must be one of the declared values; a number cast from
// elsewhere would read past the table. The reference stays valid for the whole run of the program.
const AgentFacts& agent_facts(AgentKind kind) { return FACTS[static_cast<std::size_t>(kind)]; }

std::span<const AgentFacts> all_agent_facts() { return FACTS; }

std::string_view agent_kind_id(AgentKind kind) { return agent_facts(kind).id; }

// Compares the whole id with case: "claude" is found, "Claude" is not. Display names and run slugs
// such as "grokbuild" are not ids, and they, like an empty or unknown text, give no kind.
std::optional<AgentKind> agent_kind_from_id(std::string_view id)
{
    auto found = std::find_if(FACTS.begin(), FACTS.end(), [&](const AgentFacts& facts) { return facts.id == id; });
    if (found == FACTS.end())
        return std::nullopt;
    return found->kind;
}

// Searches by kind and not by index, because MANIFEST leaves the retired agents out and its
// positions no longer match AgentKind. For those the shared entry is returned, with an empty
// executable and a kind that need not be the one asked for.
const AgentCliAdapter& agent_cli_adapter(AgentKind kind)
{
    for (const auto& entry : MANIFEST)
        if (entry.kind == kind)
            return entry;
    return UNSUPPORTED_CLI;
}

// Contains runnable agents only, so a caller that goes through it never meets the shared
// unsupported entry.
std::span<const AgentCliAdapter> agent_cli_manifest() { return MANIFEST; }

const AgentTerminalNames& agent_terminal_names(AgentKind kind) { return agent_facts(kind).names; }

// Adds exactly one argument per pattern entry, even an empty one, to whatever the list already
// holds. Spaces and quotes in a value neither split nor end an argument. Inserted values are not
// searched for marks again: with the prompt "see {dir}", the entry "--print={prompt}" gives
// "--print=see {dir}".
void append_template(std::vector<std::string>& arguments, ArgumentTemplate pattern, const TemplateValues& values)
{
    // No mark is the beginning of another, so the order in which they are tried does not matter. A
    // new mark should keep to this.
    const std::array<std::pair<sv, sv>, 3> marks = {
        {{"{prompt}", values.prompt}, {"{session}", values.session}, {"{dir}", values.directory}}};
    for (auto item : pattern) {
        std::string filled;
        std::size_t at = 0;
        while (at < item.size()) {
            auto mark = std::find_if(marks.begin(), marks.end(),
                                     [&](const auto& m) { return item.substr(at).starts_with(m.first); });
            // A character that starts no mark is copied as it is, including a brace, so a misspelt
            // mark reaches the program as plain text and raises no error.
            if (mark == marks.end()) {
                filled.push_back(item[at++]);
                continue;
            }
            filled += mark->second;
            // Moves past the mark in the pattern, not past the value. This keeps the inserted text
            // from being read as a pattern, and the loop ends even if the value contains the mark
            // itself.
            at += mark->first.size();
        }
        arguments.push_back(std::move(filled));
    }
}

// Fills a template into a new list, for callers that have no line to extend; an empty pattern
// gives an empty list.
std::vector<std::string> fill_template(ArgumentTemplate pattern, const TemplateValues& values)
{
    std::vector<std::string> arguments;
    append_template(arguments, pattern, values);
    return arguments;
}

// Builds the line in the order of the agent's steps, since several steps end in an option whose
// value the next one supplies. A resumed Grok run with session s1 and prompt fix gives:
// --output-format streaming-json --resume s1 -p fix. The executable and the launch flags for
// access, model and effort are not included. Gemini, Aider and DeepSeek have no steps in their
// records.
std::vector<std::string> agent_run_line(AgentKind kind, const RunLineInput& input)
{
    std::vector<std::string> arguments;
    for (const auto& step : agent_facts(kind).run.line)
        if (step_applies(step.when, input))
            append_template(arguments, step.arguments, input.values);
    return arguments;
}

}  // namespace qm
