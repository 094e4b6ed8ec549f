#pragma once
// The command table and `dispatch_command`.
//
// A row names a command, says whether it runs on the dispatching thread or as
// a task, and how its failures are written. Rows are built from plain handler
// functions by `command(...)` (command_row.h); the table is fixed at start.

#include "platform/shell/invocation.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::record {
class TypeScriptModule;
}

namespace qm::app {

class Executors;

enum class Mode { Sync, Async };
// How a row's refusals are written, and so what a handler that throws
// answers: a command error (`{code, message}`) whose generic failure is its
// family's (internal, terminal, agent, integration, file or thread runtime),
// a desktop-shell error, a browser-view error, or a plain string.
enum class ErrorForm {
    Command,
    TerminalCommand,
    AgentCommand,
    IntegrationCommand,
    FileCommand,
    ThreadCommand,
    DesktopShell,
    BrowserView,
    String,
    Never,
};

// What a row's runner gets besides the invocation.
struct CommandContext {
    Executors& executors;
};

// The TypeScript types of a command's request and reply; empty for one that
// its handler reads or writes by hand.
struct CommandWireTypes {
    std::string request;
    std::string reply;
};

// Documents that handlers of many areas write by hand, some of them below
// the area that describes the document: a row names the document, and the
// wire types' generator, above every area, names its described form.
enum class SharedReply {
    none,
    desktop_snapshot,
    workspace_runtime,
};

struct CommandRow {
    std::string_view name;
    Mode mode;
    ErrorForm form;
    // Reads the states and arguments, runs the handler and answers. For an
    // asynchronous row it is already running on a blocking thread.
    std::function<void(shell::CommandInvocation&&, CommandContext&)> run;
    // Names the request's and reply's types and declares them in the module;
    // only the wire types' generator calls it.
    CommandWireTypes (*wire_types)(record::TypeScriptModule&) = nullptr;
    // The shared document that the handler writes by hand as its reply.
    SharedReply shared_reply = SharedReply::none;
};

class CommandTable {
public:
    explicit CommandTable(std::vector<CommandRow> rows);

    const CommandRow* find(std::string_view name) const;
    const std::vector<CommandRow>& rows() const { return rows_; }

private:
    std::vector<CommandRow> rows_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

class Dispatcher {
public:
    Dispatcher(std::shared_ptr<const CommandTable> table, Executors& executors);

    // Looks the name up by exact match. Unknown: returns false without
    // answering (the shell answers "Command NAME not found"). Synchronous rows
    // run and answer before this returns; asynchronous rows start a task and
    // return at once.
    bool dispatch_command(shell::CommandInvocation invocation);

    const CommandTable& table() const { return *table_; }

private:
    std::shared_ptr<const CommandTable> table_;
    Executors& executors_;
    // Outlives every task that the dispatcher starts.
    CommandContext context_;
};

// "Command NAME not found".
std::string command_not_found_message(std::string_view name);

// The application's full table (command_table.cpp).
std::vector<CommandRow> application_command_rows();

}  // namespace qm::app
