#include "commands/dispatch.h"

#include "common/log.h"

#include "commands/command_row.h"
#include "commands/executors.h"

namespace qm::app {

CommandTable::CommandTable(std::vector<CommandRow> rows) : rows_(std::move(rows))
{
    for (std::size_t i = 0; i < rows_.size(); ++i)
        index_.emplace(rows_[i].name, i);
}

const CommandRow* CommandTable::find(std::string_view name) const
{
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &rows_[it->second];
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, Executors& executors)
    : table_(std::move(table)), executors_(executors), context_{executors}
{
}

bool Dispatcher::dispatch_command(shell::CommandInvocation invocation)
{
    const CommandRow* row = table_->find(invocation.command);
    if (!row)
        return false;
    if (row->mode == Mode::Sync) {
        row->run(std::move(invocation), context_);
        // A large payload is let go as blocking work: freeing a big JSON tree
        // on the dispatching thread would hold up every call behind it.
        if (invocation.payload_bytes >= shell::LARGE_PAYLOAD_BYTES)
            executors_.spawn_blocking(
                [payload = std::make_shared<shell::InvokePayload>(std::move(invocation.payload))] {});
        return true;
    }
    // The row reads its arguments on a blocking thread, and its body runs
    // next on that thread: one hand-over per call instead of two.
    executors_.spawn_command([row, this, invocation = std::move(invocation)]() mutable {
        auto command = invocation.command;
        try {
            row->run(std::move(invocation), context_);
        } catch (...) {
            // Reading states and arguments does not throw; this only guards
            // the task pool against a handler that breaks that promise.
            log::error(command, "the command threw " + log::current_exception_text());
        }
    });
    return true;
}

std::string command_not_found_message(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view reason)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

namespace detail {

void answer_thrown(ErrorForm form, shell::CommandInvocation& invocation)
{
    log::error(invocation.command, "the handler threw " + log::current_exception_text());
    invocation.responder.reject(family_failure(form));
}

void run_blocking(ErrorForm form, shell::CommandInvocation&& invocation, CommandContext& context,
                  std::function<void(shell::CommandInvocation&)> body)
{
    context.executors.continue_blocking([form, invocation = std::move(invocation), body = std::move(body)]() mutable {
        run_guarded(form, invocation, body);
    });
}

}  // namespace detail

boost::json::value family_failure(ErrorForm form)
{
    switch (form) {
    case ErrorForm::DesktopShell:
        return serialize_desktop_shell_error(
            new_desktop_shell_error(desktop_shell_codes::OS_OPERATION_FAILED, DESKTOP_OPERATION_FAILED_MESSAGE));
    case ErrorForm::String:
    case ErrorForm::Never: return boost::json::value("The operation could not be completed.");
    case ErrorForm::BrowserView:
        return boost::json::object{{"code", "browser_operation_failed"},
                                   {"message", "The browser operation could not be completed."}};
    case ErrorForm::TerminalCommand: return serialize_command_error(TERMINAL_OPERATION_FAILED);
    case ErrorForm::AgentCommand: return serialize_command_error(AGENT_OPERATION_FAILED);
    case ErrorForm::IntegrationCommand: return serialize_command_error(INTEGRATION_OPERATION_FAILED);
    case ErrorForm::FileCommand: return serialize_command_error(FILE_OPERATION_FAILED);
    case ErrorForm::ThreadCommand: return serialize_command_error(THREAD_RUNTIME_FAILED);
    case ErrorForm::Command: break;
    }
    return serialize_command_error(INTERNAL_ERROR);
}

}  // namespace qm::app
