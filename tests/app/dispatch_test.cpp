/*
 * Drives a Dispatcher over a small table of test commands plus two real rows, and checks what a
 * caller gets back: whether the call resolved and the exact JSON text of the answer. The fixture's
 * invoke builds the call and gives it a responder that fulfils a promise, so a test reads inline
 * and later answers alike through a future. Handlers reach a shared CounterState, which has to be
 * registered with the shell before a row that needs it is dispatched. A final test works without
 * the fixture and looks the application's own rows up in the expected command list.
 */
#include "app/all_commands.h"
#include "app/diagnostic_commands.h"
#include "commands/command_row.h"
#include "commands/dispatch.h"
#include "commands/executors.h"
#include "support/fake_shell.h"

#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

namespace qm::app {
namespace {

// The mutex guards both counters, because asynchronous handlers change them from different
// threads; changed is signalled after running has gone up.
struct CounterState {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    // Highest value running has reached. It does not fall when a call ends, so a waiter that wakes
    // late can still see that two calls overlapped.
    int peak = 0;
};

struct EchoRequest {
    std::string text;
};
// Boost.Describe exposes just the members listed here, and the listed name is the JSON key, as in
// {"text":"hi"}. A member added to the struct must be added here too, or conversions built on the
// description will not see it.
BOOST_DESCRIBE_STRUCT(EchoRequest, (), (text))

struct EchoReply {
    std::string echoed;
};
BOOST_DESCRIBE_STRUCT(EchoReply, (), (echoed))

Result<EchoReply, CommandError> echo(CounterState&, const EchoRequest& request)
{
    // An expected failure: it comes back as a value, and its code and message are meant to reach
    // the caller unchanged.
    if (request.text == "fail")
        return tl::unexpected(CommandError{"INVALID_ARGUMENT", "The request is invalid."});
    // An unexpected failure: the exception's text is a marker that must not show up in an answer.
    if (request.text == "throw")
        throw std::runtime_error("secret detail");
    return EchoReply{request.text};
}

// Waits until a second call runs at the same time, so the test proves that
// two asynchronous calls do not wait for each other.
Result<EchoReply, CommandError> overlap(CounterState& state, const EchoRequest& request)
{
    std::unique_lock lock(state.mutex);
    // The first call raises running to 1 and peak to 1 and then waits; the second raises both to
    // 2, which satisfies the predicate for the two of them.
    state.peak = std::max(state.peak, ++state.running);
    state.changed.notify_all();
    // The wait releases the mutex, without which the second call could not enter. The predicate
    // reads peak and not running, because the other call may already have lowered running again.
    // If calls ran one after another, each would give up after 20 seconds with peak still 1, and
    // the test would fail on its count, not hang.
    state.changed.wait_for(lock, std::chrono::seconds(20), [&] { return state.peak >= 2; });
    --state.running;
    return EchoReply{request.text};
}

EchoReply form_name(DocumentForm form) { return {form == DocumentForm::page ? "page" : "whole"}; }

// Takes the form as a third parameter, after state and request, and ignores both of those, so the
// answer depends on nothing but the form the row passed.
Result<EchoReply, CommandError> form_given(CounterState&, const EchoRequest&, DocumentForm form)
{
    return form_name(form);
}

Result<EchoReply, CommandError> form_without_payload(CounterState&, DocumentForm form) { return form_name(form); }

// Answers from the blocking pool, after the row itself has returned.
void form_after_waiting(std::shared_ptr<CounterState>, EchoRequest, Waiting<EchoReply, CommandError> waiting)
{
    // The form is copied into the closure while the closure is being built, before finish takes
    // over, so the later work does not have to go back to waiting for it.
    waiting.finish([form = waiting.document_form()]() -> Result<EchoReply, CommandError> { return form_name(form); });
}

// The body is serialized JSON, so a string answer carries its own quotes and an empty success
// reads null. Comparing text also pins the order of members.
struct Answer {
    bool resolved;
    std::string body;
};

class DispatchTest : public ::testing::Test {
protected:
    // The handler echo stands in two rows with different modes and error forms, so differences
    // between their answers come from the row and not from the handler. The last two rows use the
    // application's real handlers.
    DispatchTest()
        : dispatcher(std::make_shared<CommandTable>(std::vector<CommandRow>{
                         command("test_echo", Mode::Sync, ErrorForm::Command, &echo),
                         command("test_agent_echo", Mode::Async, ErrorForm::AgentCommand, &echo),
                         command("test_overlap", Mode::Async, ErrorForm::Command, &overlap),
                         command("test_form", Mode::Sync, ErrorForm::Command, &form_given),
                         command("test_async_form", Mode::Async, ErrorForm::Command, &form_given),
                         command_without_payload("test_async_form_without_payload", Mode::Async, ErrorForm::Command,
                                                 &form_without_payload),
                         waiting_command("test_waiting_form", ErrorForm::Command, &form_after_waiting),
                         command_with_arguments("phase_one_diagnostic", Mode::Sync, ErrorForm::String,
                                                &diagnostic_command),
                         command_with_arguments("resolve_main_window_close", Mode::Sync, ErrorForm::String,
                                                &resolve_main_window_close),
                     }),
                     executors)
    {
        // Handlers that take a CounterState depend on this registration; a shell without it makes
        // the dispatcher refuse the call.
        shell.states().manage(state);
    }

    // Sends one call and returns at once with a future for its answer. If known is given, it
    // receives the dispatcher's verdict on whether the name exists, which is separate from success
    // or failure of the command.
    std::future<Answer> invoke(std::string name, shell::InvokePayload payload, bool* known = nullptr,
                               std::optional<RepeatedKey> repeated_key = std::nullopt,
                               DocumentForm form = DocumentForm::whole)
    {
        // The responder shares ownership of the promise because an asynchronous row may answer
        // after this function has returned.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        shell::CommandInvocation invocation;
        invocation.command = std::move(name);
        invocation.payload = std::move(payload);
        invocation.repeated_key = std::move(repeated_key);
        invocation.document_form = form;
        invocation.app = &shell;
        invocation.responder = shell::Responder([promise](bool resolved, boost::json::value body) {
            // A promise takes one value, so a row that answered twice would make this call throw
            // std::future_error.
            promise->set_value(Answer{resolved, boost::json::serialize(body)});
        });
        bool found = dispatcher.dispatch_command(std::move(invocation));
        if (known)
            *known = found;
        return future;
    }

    Answer call(std::string name, const char* json)
    {
        auto future = invoke(std::move(name), boost::json::parse(json));
        // The limit turns a lost answer into a failed comparison against "<no answer>" where an
        // unbounded get would block the whole run.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return {false, "<no answer>"};
        return future.get();
    }

    // Members are built in the order they are declared, and the constructor hands executors to
    // dispatcher, so executors has to stay above it.
    Executors executors{2, 16};
    qm::testing::FakeShell shell;
    std::shared_ptr<CounterState> state = std::make_shared<CounterState>();
    Dispatcher dispatcher;
};

TEST_F(DispatchTest, SynchronousCommandAnswersBeforeDispatchReturns)
{
    auto future = invoke("test_echo", boost::json::parse(R"({"request":{"text":"hi"}})"));
    // A wait of zero seconds succeeds just when the answer was already there, which shows that a
    // Sync row runs inside dispatch_command.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto answer = future.get();
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.body, R"({"echoed":"hi"})");
}

TEST_F(DispatchTest, TheRowHandsItsHandlerTheCallersDocumentForm)
{
    // The four rows cover a synchronous body, an asynchronous one, one without a payload and one
    // that answers through Waiting. Each runs with both forms, so a row that passed on a fixed
    // form would fail one of the two.
    for (const char* name : {"test_form", "test_async_form", "test_async_form_without_payload", "test_waiting_form"})
        for (auto form : {DocumentForm::page, DocumentForm::whole}) {
            auto future = invoke(name, boost::json::parse(R"({"request":{"text":""}})"), nullptr, std::nullopt, form);
            ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
            auto expected = form == DocumentForm::page ? R"({"echoed":"page"})" : R"({"echoed":"whole"})";
            EXPECT_EQ(future.get().body, expected) << name;
        }
}

TEST_F(DispatchTest, UnknownNamesAreNotDispatched)
{
    // These differ from a registered name by case, by a trailing space or by being a mere prefix,
    // so the lookup has to be an exact match.
    for (const char* name : {"Test_echo", "test_echo ", "test", "no_such_command"}) {
        // Starts as true so that the false checked below must have been written by the dispatch.
        bool known = true;
        auto future = invoke(name, boost::json::parse("{}"), &known);
        EXPECT_FALSE(known) << name;
    }
    EXPECT_EQ(command_not_found_message("no_such_command"), "Command no_such_command not found");
}

TEST_F(DispatchTest, ArgumentRefusalsAreStrings)
{
    struct Case {
        const char* payload;
        const char* body;
    };
    // The expected bodies are JSON strings, hence the quotes inside the raw literals. An object
    // without the key and a payload that is an array get the same "missing required key" text,
    // while a wrong type and a missing member are reported by field.
    const Case cases[] = {
        {"{}", R"("invalid args `request` for command `test_echo`: command test_echo missing required key request")"},
        {"[1]", R"("invalid args `request` for command `test_echo`: command test_echo missing required key request")"},
        {R"({"request":{"text":1}})",
         R"("invalid args `request` for command `test_echo`: invalid type: integer `1`, expected a string at field `text`")"},
        {R"({"request":{}})", R"("invalid args `request` for command `test_echo`: missing field `text`")"},
    };
    for (const auto& c : cases) {
        auto answer = call("test_echo", c.payload);
        EXPECT_FALSE(answer.resolved);
        EXPECT_EQ(answer.body, c.body);
    }
    // A payload can also be raw bytes, which hold no keys at all; that gets a message of its own.
    auto bytes = invoke("test_echo", std::vector<std::uint8_t>{1, 2}).get();
    EXPECT_EQ(
        bytes.body,
        R"("invalid args `request` for command `test_echo`: command test_echo expected a value for key request but the IPC call used a bytes payload")");

    // A key the call's text repeated, inside the argument or as the argument
    // itself, refuses the argument; one repeated under another argument does not.
    const auto payload = boost::json::parse(R"({"request":{"text":"hi"}})");
    // The first part of RepeatedKey names the argument, the second the key repeated in it. The
    // parsed payload cannot show the repeat, so it has to travel beside it.
    auto inside = invoke("test_echo", payload, nullptr, RepeatedKey{"request", "text"}).get();
    EXPECT_EQ(inside.body, R"("invalid args `request` for command `test_echo`: duplicate field `text`")");
    auto itself = invoke("test_echo", payload, nullptr, RepeatedKey{"request", "request"}).get();
    EXPECT_EQ(itself.body, R"("invalid args `request` for command `test_echo`: duplicate field `request`")");
    // The key is again text, but under an argument this command does not read, so the call goes
    // through.
    auto elsewhere = invoke("test_echo", payload, nullptr, RepeatedKey{"other", "text"}).get();
    EXPECT_TRUE(elsewhere.resolved);
}

TEST_F(DispatchTest, FailuresUseTheErrorFormAndHideExceptionText)
{
    auto failed = call("test_agent_echo", R"({"request":{"text":"fail"}})");
    EXPECT_FALSE(failed.resolved);
    EXPECT_EQ(failed.body, R"({"code":"INVALID_ARGUMENT","message":"The request is invalid."})");
    // The body holds a fixed code and sentence for this error form; "secret detail" from the
    // exception is gone.
    auto thrown = call("test_agent_echo", R"({"request":{"text":"throw"}})");
    EXPECT_FALSE(thrown.resolved);
    EXPECT_EQ(thrown.body, R"({"code":"OPERATION_FAILED","message":"The agent operation could not be completed."})");
    // A synchronous body runs inline, and what it throws is answered the same way.
    auto inline_throw = invoke("test_echo", boost::json::parse(R"({"request":{"text":"throw"}})"));
    // The failure is answered within the dispatch, too. Its fixed text differs from the one above
    // because this row has ErrorForm::Command.
    ASSERT_EQ(inline_throw.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto inline_answer = inline_throw.get();
    EXPECT_FALSE(inline_answer.resolved);
    EXPECT_EQ(inline_answer.body, R"({"code":"INTERNAL","message":"The desktop operation could not be completed."})");
}

TEST_F(DispatchTest, AsynchronousCallsRunConcurrently)
{
    auto first = invoke("test_overlap", boost::json::parse(R"({"request":{"text":"a"}})"));
    // Sent before the first answer is awaited; waiting in between would leave the first handler
    // without its partner.
    auto second = invoke("test_overlap", boost::json::parse(R"({"request":{"text":"b"}})"));
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(first.get().body, R"({"echoed":"a"})");
    EXPECT_EQ(second.get().body, R"({"echoed":"b"})");
    // Both answers have arrived, so neither handler is still changing the counter.
    EXPECT_EQ(state->peak, 2);
}

TEST_F(DispatchTest, MissingManagedStateIsRefusedWithAString)
{
    // A second shell without managed state, used with the same dispatcher: the state is looked up
    // through the invocation's app, not stored in the table.
    qm::testing::FakeShell bare;
    shell::CommandInvocation invocation;
    invocation.command = "test_echo";
    invocation.payload = boost::json::parse(R"({"request":{"text":"x"}})");
    invocation.app = &bare;
    std::string body;
    // Capturing the local by reference works because test_echo is synchronous and the answer is in
    // before body is read.
    invocation.responder = shell::Responder(
        [&](bool, boost::json::value value) { body = boost::json::serialize(value); });
    dispatcher.dispatch_command(std::move(invocation));
    EXPECT_EQ(
        body,
        R"("state not managed for field `state` on command `test_echo`: the state that this command needs was not registered at start-up")");
}

TEST_F(DispatchTest, DiagnosticProbe)
{
    struct Case {
        std::string payload;
        bool resolved;
        std::string body;
    };
    // The two ids sit on either side of the limit: 64 bytes pass, 65 are refused.
    const std::string ok_id(64, 'a');
    const std::string long_id = std::string(65, 'A');
    // Several bad ids come with a renderer that is unsupported as well, yet the id is what gets
    // reported, so the id is checked first. The renderer is compared with case: a capital Q is
    // refused.
    const Case cases[] = {
        {R"({"probeId":"p-1","renderer":"quillmarrow-webui1"})", true,
         R"({"probeId":"p-1","renderer":"quillmarrow-webui1","ready":true,"runtime":"beast"})"},
        {R"({"probeId":")" + ok_id + R"(","renderer":"quillmarrow-webui1"})", true,
         R"({"probeId":")" + ok_id + R"(","renderer":"quillmarrow-webui1","ready":true,"runtime":"beast"})"},
        {R"({"probeId":")" + long_id + R"(","renderer":"x"})", false, R"("probeId exceeds the 64-byte limit")"},
        {R"({"probeId":"","renderer":"x"})", false, R"("probeId must not be empty")"},
        {R"({"probeId":"a_b","renderer":"x"})", false, R"("probeId contains unsupported characters")"},
        {R"({"probeId":"ab","renderer":"Quillmarrow-webui1"})", false,
         R"("renderer is not supported by the Phase 1 diagnostic")"},
        {R"({"renderer":"x"})", false,
         R"("invalid args `probeId` for command `phase_one_diagnostic`: command phase_one_diagnostic missing required key probeId")"},
    };
    for (const auto& c : cases) {
        auto answer = call("phase_one_diagnostic", c.payload.c_str());
        EXPECT_EQ(answer.resolved, c.resolved) << c.payload;
        EXPECT_EQ(answer.body, c.body);
    }
}

TEST_F(DispatchTest, MainWindowClose)
{
    auto extra = call("resolve_main_window_close", R"({"request":{"action":"background","x":1}})");
    EXPECT_EQ(
        extra.body,
        R"("invalid args `request` for command `resolve_main_window_close`: unknown field `x`, expected `action`")");
    // The action itself was valid, so this shows that the unknown field stopped the call before
    // the window was touched.
    EXPECT_TRUE(shell.hidden.empty());

    EXPECT_EQ(call("resolve_main_window_close", R"({"request":{"action":"Quit"}})").body,
              R"("The close request action is invalid.")");

    // A request may also be given as an array of its members in order; the single element stands
    // for action.
    auto background = call("resolve_main_window_close", R"({"request":["background"]})");
    EXPECT_TRUE(background.resolved);
    EXPECT_EQ(background.body, "null");
    EXPECT_EQ(shell.hidden.count("main"), 1u);

    shell.refuse_hide = true;
    EXPECT_EQ(call("resolve_main_window_close", R"({"request":{"action":"background"}})").body,
              R"("Quillmarrow could not be hidden to the menu bar.")");
    // The refusal to hide is still switched on here, so this answer also shows that a missing
    // window is noticed before hiding is tried.
    shell.windows.clear();
    EXPECT_EQ(call("resolve_main_window_close", R"({"request":{"action":"background"}})").body,
              R"("The Quillmarrow window is unavailable.")");

    // Quitting succeeds with no window left and hiding refused, so it depends on neither.
    EXPECT_TRUE(call("resolve_main_window_close", R"({"request":{"action":"quit"}})").resolved);
    EXPECT_EQ(shell.exit_code.load(), 0);
}

TEST(CommandTable, EveryRowMatchesTheCommandList)
{
    std::map<std::string_view, const qm::testing::ExpectedCommand*> expected;
    int synchronous = 0;
    for (const auto& entry : qm::testing::ALL_COMMANDS) {
        EXPECT_TRUE(expected.emplace(entry.name, &entry).second) << entry.name;
        // The comparison adds 1 for a synchronous entry and 0 for another.
        synchronous += entry.mode == Mode::Sync;
    }
    // Fixed totals make a command added to or dropped from the list a deliberate edit here as
    // well.
    EXPECT_EQ(expected.size(), 221u);
    EXPECT_EQ(synchronous, 29);

    CommandTable table(application_command_rows());
    std::set<std::string_view> seen;
    for (const auto& row : table.rows()) {
        EXPECT_TRUE(seen.insert(row.name).second) << "registered twice: " << row.name;
        auto it = expected.find(row.name);
        // Has to be an ASSERT: the lines after it dereference the iterator.
        ASSERT_NE(it, expected.end()) << "not a command of the application: " << row.name;
        EXPECT_EQ(row.mode, it->second->mode) << row.name;
        EXPECT_EQ(row.form, it->second->form) << row.name;
    }
}
}  // namespace
}  // namespace qm::app
