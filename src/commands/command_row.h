#pragma once
// Builds command table rows from plain handler functions.
//
//   command("phase_five_rename_workspace", Mode::Async, ErrorForm::Command, &rename_workspace)
//
// The handler takes its managed state (found by type in the shell's registry)
// and its request record, and returns Result<Reply, Error>. A handler that
// answers with the desktop document also takes the caller's DocumentForm
// last: the row passes the invocation's form, wherever the handler runs. The row reads the
// `request` argument with the shared record reader, runs the handler (for an
// asynchronous row as blocking work), and answers with the written reply or
// the serialised error. A handler that throws answers with its command
// family's generic failure; the exception's text is never shown.

#include "commands/dispatch.h"
#include "commands/executors.h"
#include "common/command_error.h"
#include "common/document_form.h"
#include "common/json/json_append.h"
#include "common/json/record.h"
#include "common/json/record_typescript.h"
#include "common/log.h"
#include "common/result.h"
#include "platform/shell/shell_handle.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace qm::app {

// The parameter name under which a handler receives a managed state; it is
// named in the refusal when the state is not registered.
template <class State>
struct StateParameter {
    static constexpr std::string_view name = "state";
};

// What a row of this error form answers when its handler throws, as the
// JSON error value.
boost::json::value family_failure(ErrorForm form);

// "invalid args `KEY` for command `NAME`: REASON".
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view reason);

// Reads one payload argument: the member `key` of a JSON object payload,
// refused for a byte payload or a missing key. An optional argument that is
// absent reads as nullopt.
template <class T>
Result<T, std::string> read_argument(const shell::CommandInvocation& invocation, std::string_view key)
{
    const auto* json = std::get_if<boost::json::value>(&invocation.payload);
    if (!json)
        return tl::unexpected(invalid_args_message(key, invocation.command,
                                                   "command " + invocation.command + " expected a value for key " +
                                                       std::string(key) + " but the IPC call used a bytes payload"));
    if (invocation.repeated_key && invocation.repeated_key->member == key)
        return tl::unexpected(
            invalid_args_message(key, invocation.command, "duplicate field `" + invocation.repeated_key->key + "`"));
    const boost::json::value* member = nullptr;
    if (const auto* object = json->if_object())
        member = object->if_contains(key);
    if (!member) {
        if constexpr (record::is_optional<T>::value)
            return T{};
        return tl::unexpected(
            invalid_args_message(key, invocation.command,
                                 "command " + invocation.command + " missing required key " + std::string(key)));
    }
    auto value = record::read<T>(*member);
    if (!value)
        return tl::unexpected(invalid_args_message(key, invocation.command, value.error()));
    return std::move(*value);
}

namespace detail {

inline boost::json::value error_to_json(const CommandError& error) { return serialize_command_error(error); }
inline boost::json::value error_to_json(DesktopShellError error)
{
    return serialize_desktop_shell_error(std::move(error));
}
inline boost::json::value error_to_json(const std::string& error) { return boost::json::value(error); }
// Error values of other families write themselves.
template <class Error>
requires requires(const Error& error)
{
    {
        error.to_json()
        } -> std::convertible_to<boost::json::value>;
}
boost::json::value error_to_json(const Error& error) { return error.to_json(); }

template <class Reply>
boost::json::value reply_to_json(const Reply& reply)
{
    if constexpr (std::is_same_v<Reply, std::monostate> || std::is_same_v<Reply, std::nullptr_t>)
        return nullptr;
    else
        return record::write(reply);
}

// The types of a row whose handler reads `Request` (void: no payload) and
// replies `Reply`; a reply written by hand has none.
template <class Request, class Reply>
CommandWireTypes wire_types(record::TypeScriptModule& module)
{
    CommandWireTypes types;
    if constexpr (!std::is_void_v<Request>)
        types.request = module.root<Request>(record::Flow::read);
    if constexpr (!std::is_same_v<Reply, JsonReplyText> && !std::is_same_v<Reply, boost::json::value> &&
                  !std::is_same_v<Reply, boost::json::object> && !std::is_same_v<Reply, boost::json::array>)
        types.reply = module.root<Reply>(record::Flow::write);
    return types;
}

template <class Reply, class Error>
void answer(const shell::Responder& responder, Result<Reply, Error> result)
{
    if (!result)
        return responder.reject(error_to_json(std::move(result).error()));
    if constexpr (std::is_same_v<Reply, JsonReplyText>)
        responder.resolve_text(std::move(result->text));
    else
        responder.resolve(reply_to_json(*result));
}

// Answers a call whose handler threw with the family's generic failure, and
// logs what it threw. Only call it inside a catch block.
void answer_thrown(ErrorForm form, shell::CommandInvocation& invocation);

// Calls `body`; an exception becomes the family's generic failure.
template <class Body>
void run_guarded(ErrorForm form, shell::CommandInvocation& invocation, Body& body)
{
    try {
        body(invocation);
    } catch (...) {
        answer_thrown(form, invocation);
    }
}

// Runs `body` guarded, as blocking work.
void run_blocking(ErrorForm form, shell::CommandInvocation&& invocation, CommandContext& context,
                  std::function<void(shell::CommandInvocation&)> body);

// Runs `body` where the row's mode says: inline for a synchronous row (the
// invocation stays with the dispatcher, which lets its payload go), as
// blocking work for an asynchronous one. Exceptions become the family's
// generic failure. A synchronous body is called as it is, not wrapped: every
// call of such a row takes this path.
template <class Body>
void run_body(Mode mode, ErrorForm form, shell::CommandInvocation&& invocation, CommandContext& context, Body&& body)
{
    if (mode != Mode::Sync)
        return run_blocking(form, std::move(invocation), context, std::forward<Body>(body));
    run_guarded(form, invocation, body);
}

template <class State>
std::shared_ptr<State> find_state(const shell::CommandInvocation& invocation)
{
    if (!invocation.app)
        return nullptr;
    auto state = invocation.app->states().get<State>();
    if (!state)
        invocation.responder.reject(boost::json::value(
            "state not managed for field `" + std::string(StateParameter<State>::name) + "` on command `" +
            invocation.command + "`: the state that this command needs was not registered at start-up"));
    return state;
}

// The `request` argument, or none after the call was refused for it.
template <class Request>
std::optional<Request> read_request(const shell::CommandInvocation& invocation)
{
    auto request = read_argument<Request>(invocation, "request");
    if (!request) {
        invocation.responder.reject(boost::json::value(request.error()));
        return std::nullopt;
    }
    return std::move(*request);
}

// The managed state and the `request` argument; a missing one has refused
// the call.
template <class State, class Request>
std::pair<std::shared_ptr<State>, std::optional<Request>> read_state_and_request(
    const shell::CommandInvocation& invocation)
{
    auto state = find_state<State>(invocation);
    if (!state)
        return {};
    return {state, read_request<Request>(invocation)};
}

}  // namespace detail

namespace detail {

// A row whose handler takes its managed state and request record; `call`
// runs the handler with them and the caller's form of the desktop document.
template <class State, class Request, class Reply, class Call>
CommandRow state_and_request_row(std::string_view name, Mode mode, ErrorForm form, Call call)
{
    return CommandRow{name, mode, form,
                      [mode, form, call](shell::CommandInvocation&& invocation, CommandContext& context) {
                          auto [state, request] = read_state_and_request<State, Request>(invocation);
                          if (!state || !request)
                              return;
                          run_body(mode, form, std::move(invocation), context,
                                   [state, call, request = std::move(*request)](shell::CommandInvocation& inv) {
                                       answer(inv.responder, call(*state, request, inv.document_form));
                                   });
                      },
                      &wire_types<Request, Reply>};
}

// A row whose handler takes its managed state and no payload argument.
template <class State, class Reply, class Call>
CommandRow state_row(std::string_view name, Mode mode, ErrorForm form, Call call)
{
    return CommandRow{name, mode, form,
                      [mode, form, call](shell::CommandInvocation&& invocation, CommandContext& context) {
                          auto state = find_state<State>(invocation);
                          if (!state)
                              return;
                          run_body(mode, form, std::move(invocation), context,
                                   [state, call](shell::CommandInvocation& inv) {
                                       answer(inv.responder, call(*state, inv.document_form));
                                   });
                      },
                      &wire_types<void, Reply>};
}

}  // namespace detail

// Handler with a managed state, a request record and the caller's form of
// the desktop document.
template <class State, class Request, class Reply, class Error>
CommandRow command(std::string_view name, Mode mode, ErrorForm form,
                   Result<Reply, Error> (*handler)(State&, const Request&, DocumentForm))
{
    return detail::state_and_request_row<State, Request, Reply>(name, mode, form, handler);
}

// Handler with a managed state and a request record.
template <class State, class Request, class Reply, class Error>
CommandRow command(std::string_view name, Mode mode, ErrorForm form,
                   Result<Reply, Error> (*handler)(State&, const Request&))
{
    return detail::state_and_request_row<State, Request, Reply>(name, mode, form,
                                                                [handler](State& state, const Request& request,
                                                                          DocumentForm) {
                                                                    return handler(state, request);
                                                                });
}

// Handler with a request record and no managed state.
template <class Request, class Reply, class Error>
CommandRow command(std::string_view name, Mode mode, ErrorForm form, Result<Reply, Error> (*handler)(const Request&))
{
    return CommandRow{name, mode, form,
                      [mode, form, handler](shell::CommandInvocation&& invocation, CommandContext& context) {
                          auto request = detail::read_request<Request>(invocation);
                          if (!request)
                              return;
                          detail::run_body(mode, form, std::move(invocation), context,
                                           [handler, request = std::move(*request)](shell::CommandInvocation& inv) {
                                               detail::answer(inv.responder, handler(request));
                                           });
                      },
                      &detail::wire_types<Request, Reply>};
}

// Handler with a managed state, no payload argument and the caller's form of
// the desktop document.
template <class State, class Reply, class Error>
CommandRow command_without_payload(std::string_view name, Mode mode, ErrorForm form,
                                   Result<Reply, Error> (*handler)(State&, DocumentForm))
{
    return detail::state_row<State, Reply>(name, mode, form, handler);
}

// Handler with a managed state and no payload argument: whatever payload
// arrives is ignored.
template <class State, class Reply, class Error>
CommandRow command_without_payload(std::string_view name, Mode mode, ErrorForm form,
                                   Result<Reply, Error> (*handler)(State&))
{
    return detail::state_row<State, Reply>(name, mode, form,
                                           [handler](State& state, DocumentForm) { return handler(state); });
}

// What a waiting handler answers through. It may answer at once, run its
// body as blocking work, or wait for a deadline or a wake-up: while it waits
// the call holds no thread. A body that throws answers with the command
// family's generic failure. Copies share the one answer.
template <class Reply, class Error>
class Waiting {
public:
    using Body = std::function<Result<Reply, Error>()>;

    Waiting(shell::Responder responder, ErrorForm form, Executors& executors, DocumentForm document_form)
        : responder_(std::move(responder)), form_(form), executors_(&executors), document_form_(document_form)
    {
    }

    void answer(Result<Reply, Error> result) const { detail::answer(responder_, std::move(result)); }

    void finish(Body body) const { executors_->spawn_blocking(runner(std::move(body))); }

    // The caller's form of the desktop document, for a body that answers
    // with it.
    DocumentForm document_form() const { return document_form_; }

    // Shut-down has begun: a handler answers now instead of waiting again.
    bool stopping() const { return executors_->stopping(); }

    // Runs `then` as blocking work at `deadline`, or earlier when the
    // returned wait is woken; `then` answers, or waits again.
    std::shared_ptr<PendingWait> wait_until(std::chrono::steady_clock::time_point deadline,
                                            std::function<void()> then) const
    {
        return executors_->wait_until(deadline, [self = *this, then = std::move(then)] {
            try {
                then();
            } catch (...) {
                self.responder_.reject(family_failure(self.form_));
            }
        });
    }

private:
    std::function<void()> runner(Body body) const
    {
        return [self = *this, body = std::move(body)] {
            try {
                self.answer(body());
            } catch (...) {
                self.responder_.reject(family_failure(self.form_));
            }
        };
    }

    shell::Responder responder_;
    ErrorForm form_;
    Executors* executors_;
    DocumentForm document_form_;
};

// An asynchronous row whose handler may wait without holding a thread: it
// gets its managed state, its request and the Waiting to answer through.
template <class State, class Request, class Reply, class Error>
CommandRow waiting_command(std::string_view name, ErrorForm form,
                           void (*handler)(std::shared_ptr<State>, Request, Waiting<Reply, Error>))
{
    return CommandRow{name, Mode::Async, form,
                      [form, handler](shell::CommandInvocation&& invocation, CommandContext& context) {
                          auto [state, request] = detail::read_state_and_request<State, Request>(invocation);
                          if (!state || !request)
                              return;
                          Waiting<Reply, Error> waiting(invocation.responder, form, context.executors,
                                                        invocation.document_form);
                          try {
                              handler(std::move(state), std::move(*request), waiting);
                          } catch (...) {
                              invocation.responder.reject(family_failure(form));
                          }
                      },
                      &detail::wire_types<Request, Reply>};
}

// A row whose handler reads its own payload arguments (with read_argument)
// and answers itself. `Request` names the record it reads as its `request`
// argument and `Reply` what it answers with, for the generated wire types
// (void and a JSON value: not described).
template <class Request = void, class Reply = boost::json::value>
CommandRow command_with_arguments(std::string_view name, Mode mode, ErrorForm form,
                                  void (*handler)(shell::CommandInvocation&, CommandContext&))
{
    return CommandRow{name, mode, form,
                      [mode, form, handler](shell::CommandInvocation&& invocation, CommandContext& context) {
                          detail::run_body(mode, form, std::move(invocation), context,
                                           [handler, &context](shell::CommandInvocation& inv) {
                                               handler(inv, context);
                                           });
                      },
                      &detail::wire_types<Request, Reply>};
}

// The row, whose handler writes the desktop snapshot by hand.
inline CommandRow answers_snapshot(CommandRow row)
{
    row.shared_reply = SharedReply::desktop_snapshot;
    return row;
}

// The row, whose handler writes the workspace runtime reply by hand.
inline CommandRow answers_workspace_runtime(CommandRow row)
{
    row.shared_reply = SharedReply::workspace_runtime;
    return row;
}

}  // namespace qm::app
