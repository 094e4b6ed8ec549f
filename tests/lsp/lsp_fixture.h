/*
 * Builds the surroundings in which tests run language-server commands without the application
 * around them: a data directory, a store with one workspace row, a manager and the services that
 * tie these together. SetUp creates them in the order they depend on one another, and TearDown
 * shuts the manager down before the temporary folder goes. Tests make requests with the builder
 * helpers, call a handler with the services, and pass the reply through expect_ok or expect_error,
 * which turn it into JSON or an error text. Two polling helpers wait, within a time limit, for
 * results that a server delivers later.
 */
#pragma once
// The language-server commands around a real store in a temporary data
// directory with one visible workspace ("ws") whose folder the test fills,
// and helpers that call the handlers the way the command rows do.

#include "app_state/application_state.h"
#include "lsp/lsp_commands.h"
#include "storage/database.h"
#include "support/scoped_variable.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace qm::testing {

namespace fs = std::filesystem;
namespace json = boost::json;

// Reads a request record from JSON text, as the command layer does.
template <class Record>
Record request_of(const std::string& text)
{
    // A failed read is recorded without stopping the test, because the fatal gtest checks cannot
    // be used in a function that returns a value. The caller then goes on with a default request.
    auto record = record::read<Record>(json::parse(text));
    EXPECT_TRUE(record.has_value()) << (record ? "" : record.error());
    return record ? *record : Record{};
}

class LspFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        data = temp / "data";
        workspace = temp / "ws";
        fs::create_directories(workspace);
        state.emplace(*open_application_state(data));
        // The workspace row goes in before the services exist, so the first command a test runs
        // already finds "ws".
        add_workspace("ws", workspace, true);
        // The installer tests prepare and inspect this same language-servers folder, so the name
        // has to stay the same in both places.
        manager = std::make_shared<lsp::LspManager>(data / "language-servers");
        services = std::make_unique<lsp::LspServices>(state->shared_database(), manager);
    }
    void TearDown() override
    {
        // The services go first, so nothing can issue a command while the manager shuts its
        // sessions down. The fixture's own pointer keeps the manager alive for that call.
        services.reset();
        manager->shutdown_all();
    }

    void add_workspace(const std::string& id, const fs::path& path, bool visible)
    {
        // The id also serves as the name, and visible is stored as 1 or 0.
        std::string sql = "INSERT INTO workspaces (id,path,name,branch,dirty_files,head_commit,terminal_profiles_json,"
                          "active_tab_id,is_visible,last_opened_at) VALUES ('" +
                          id + "','" + path.string() + "','" + id + "','main',0,'','[]','t'," + (visible ? "1" : "0") +
                          ",'2026-01-01T00:00:00.000Z')";
        auto connection = lock_storage(state->database());
        // A failed ASSERT leaves this helper but not its caller, so SetUp would carry on with the
        // failure recorded.
        ASSERT_TRUE(connection);
        ASSERT_TRUE((*connection)->execute(sql.c_str()));
    }

    json::value open(lsp::LspLanguage language, const std::string& path, const std::string& text,
                     std::uint64_t version = 1)
    {
        // A refused open is recorded as a test failure and comes back as JSON null.
        return expect_ok(lsp::lsp_open_document(*services, document(language, path, text, version)));
    }

    // A request naming a document of workspace "ws" with its whole text.
    template <class Request>
    static Request with_text(lsp::LspLanguage language, const std::string& path, const std::string& text,
                             std::uint64_t version)
    {
        // Works for request types that share these member names. Members not set here keep their
        // defaults.
        Request request;
        request.language = language;
        request.relative_path = path;
        request.workspace_id = "ws";
        request.text = text;
        request.version = version;
        return request;
    }

    static lsp::LspDocumentRequest document(lsp::LspLanguage language, const std::string& path, const std::string& text,
                                            std::uint64_t version)
    {
        return with_text<lsp::LspDocumentRequest>(language, path, text, version);
    }

    // A change that carries the document's whole new text.
    static lsp::LspChangeDocumentRequest whole_text(lsp::LspLanguage language, const std::string& path,
                                                    const std::string& text, std::uint64_t version)
    {
        return with_text<lsp::LspChangeDocumentRequest>(language, path, text, version);
    }

    // The reply as the command row writes it.
    template <class T>
    static json::value expect_ok(const lsp::Reply<T>& reply)
    {
        EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
        // Null on failure. Reading a member of it afterwards throws, which ends the test after the
        // error text has been recorded.
        return reply ? record::write(*reply) : json::value();
    }

    template <class T>
    static std::string expect_error(const lsp::Reply<T>& reply)
    {
        // If the command succeeds unexpectedly, the failure message shows the reply it gave.
        EXPECT_FALSE(reply.has_value()) << (reply ? json::serialize(record::write(*reply)) : "");
        return reply ? std::string() : reply.error();
    }

    // Polls diagnostics until `accept` takes an event or 30 seconds pass.
    std::optional<json::object> wait_for_diagnostics(const std::function<bool(const json::object&)>& accept)
    {
        // The limit is checked between polls, and a poll may itself wait up to 1000 ms, so the
        // call can run slightly past it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        lsp::LspPollRequest request;
        request.workspace_id = "ws";
        request.timeout_ms = 1000;
        while (std::chrono::steady_clock::now() < deadline) {
            auto reply = lsp::lsp_poll(*services, request);
            // A refused poll ends the wait at once and looks like a timeout to the caller: both
            // give nullopt.
            if (!reply)
                return std::nullopt;
            auto events = record::write(reply->events);
            for (const auto& event : events.as_array()) {
                // The first accepted event ends the search, and later events of the same batch are
                // not shown to accept. A test that needs several should collect them inside
                // accept.
                if (accept(event.as_object()))
                    return event.as_object();
            }
        }
        return std::nullopt;
    }

    // Polls a feature request until it is done or 60 seconds pass.
    json::object wait_for_feature(const std::string& session_id, const std::string& request_id)
    {
        lsp::LspFeaturePollRequest request;
        request.workspace_id = "ws";
        request.session_id = session_id;
        request.request_id = request_id;
        request.timeout_ms = 30'000;
        // Two polls of up to 30,000 ms make the 60 seconds. Running out of attempts records no
        // failure and returns an empty object, so the caller has to check what it got.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto reply = lsp::lsp_poll_feature(*services, request);
            EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
            if (!reply)
                return {};
            if (reply->done)
                return record::write(*reply).as_object();
        }
        return {};
    }

    // Declared first and therefore destroyed last: the state, manager and services are gone before
    // the folder that holds their files is removed.
    TempDir temp;
    fs::path data;
    fs::path workspace;
    // Optional because the state can be opened only in SetUp, once the data path is known.
    std::optional<ApplicationState> state;
    std::shared_ptr<lsp::LspManager> manager;
    std::unique_ptr<lsp::LspServices> services;
};

}  // namespace qm::testing
