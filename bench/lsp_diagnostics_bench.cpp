// The diagnostics round trip of a language server: change a document, then
// wait until its diagnostics arrive. Once through the application's bridge
// (change and poll commands over HTTP on 127.0.0.1 to the real executable),
// once by a bare client that talks to the same server over its stdio. Both
// use clangd on the same one-file project; the ratio of the two times is
// what the bridge, the session and the poll add.

#include "lsp/catalogue.h"
#include "lsp/paths.h"
#include "lsp/session.h"
#include "process/piped_child.h"
#include "support/app_process.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The two texts differ only in the returned name. missing_name is declared nowhere, so BROKEN
// gives an error where CLEAN gives none.
const std::string CLEAN = "int main() {\n  int total = 1;\n  return total;\n}\n";
const std::string BROKEN = "int main() {\n  int total = 1;\n  return missing_name;\n}\n";

// Odd versions are clean and even ones broken, so two versions in a row always differ and the
// server has something new to report. Version 1 equals the file on disk.
std::string text_for(std::uint64_t version) { return version % 2 ? CLEAN : BROKEN; }

// The path is made canonical so that symbolic links in the temporary folder can't give one file
// two names. It goes into the JSON unescaped, so it must hold no quotes or backslashes. The
// compile command fixes the flags clangd uses.
fs::path make_project(const qm::testing::TempDir& temp)
{
    auto root = fs::canonical(temp.path());
    fs::create_directories(root / "ws");
    root /= "ws";
    qm::testing::write_file(root / "main.cpp", CLEAN);
    qm::testing::write_file(root / "compile_commands.json",
                            R"([{"directory":")" + root.string() + R"(","file":")" + (root / "main.cpp").string() +
                                R"(","arguments":["clang++","-std=c++17","-c","main.cpp"]}])");
    return root;
}

// Returns the text with its quotes and escapes, ready to paste into a request; a line break
// becomes \n.
std::string json_string(const std::string& text) { return json::serialize(json::value(text)); }

// A minimal LSP client over the server's stdio.
class BareClient {
public:
    // Goes through the whole opening exchange, so a finished client has an open document at
    // version 1 and its first diagnostics behind it. clangd must be on the path, since the result
    // of the search is used unchecked; the benchmark tests for it first.
    explicit BareClient(const fs::path& root) : root_(root)
    {
        auto clangd = qm::lsp::find_lsp_executable_on_path("clangd");
        child_ = std::move(*qm::spawn_piped_child(*clangd, {}, root));
        input_ = child_->take_stdin();
        output_ = child_->take_stdout();
        // clangd logs on standard error; a closed pipe would end it.
        stderr_reader_ = std::thread([fd = child_->take_stderr()] {
            // The bytes are thrown away. Reading them keeps the pipe from filling up, which would
            // block clangd, and the loop ends when the other end closes.
            char buffer[4096];
            while (::read(fd.get(), buffer, sizeof buffer) > 0) {
            }
        });
        uri_ = *qm::lsp::lsp_document_uri(root / "main.cpp");
        json::object capabilities{{"textDocument", json::object{{"publishDiagnostics", json::object()}}}};
        send(1, "initialize",
             json::object{{"capabilities", capabilities},
                          {"processId", nullptr},
                          {"rootUri", *qm::lsp::lsp_document_uri(root)}});
        // Drops what arrives before the reply to initialize. The protocol allows initialized and
        // didOpen only after that reply. An empty object is how read() reports the end.
        while (true) {
            auto message = read();
            if (message.as_object().empty() || message.as_object().contains("result"))
                break;
        }
        send(std::nullopt, "initialized", json::object());
        send(std::nullopt, "textDocument/didOpen",
             json::object{{"textDocument",
                           json::object{{"uri", uri_}, {"languageId", "cpp"}, {"version", 1}, {"text", CLEAN}}}});
        // Takes the diagnostics of the opening, which the first change() would otherwise mistake
        // for its own.
        wait_for_diagnostics();
    }

    void change(std::uint64_t version)
    {
        json::object params;
        params["textDocument"] = json::object{{"uri", uri_}, {"version", version}};
        // A change without a range replaces the whole document, so no positions have to be worked
        // out.
        params["contentChanges"] = json::array{json::object{{"text", text_for(version)}}};
        send(std::nullopt, "textDocument/didChange", params);
        wait_for_diagnostics();
    }

private:
    // A message without an id is a notification and gets no reply; only initialize carries one
    // here.
    void send(std::optional<std::uint64_t> id, const char* method, const json::value& params)
    {
        auto frame = *qm::lsp::write_lsp_message(id, method, params);
        // write may accept only part of a frame. If 600 of 1,000 bytes go out, the next pass sends
        // the remaining 400 from offset 600.
        for (std::size_t done = 0; done < frame.size();) {
            auto n = ::write(input_.get(), frame.data() + done, frame.size() - done);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Returns one message at a time in order of arrival. One read of the pipe may bring several
    // messages or only part of one, so complete ones wait in queue_ and the loop reads on while it
    // is empty. An empty object stands for the end of the stream or a frame that can't be parsed.
    json::value read()
    {
        while (queue_.empty()) {
            char buffer[16384];
            auto n = ::read(output_.get(), buffer, sizeof buffer);
            if (n <= 0)
                return json::object();
            auto batch = reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
            if (!batch)
                return json::object();
            for (auto& message : *batch)
                queue_.push_back(std::move(message));
        }
        auto message = std::move(queue_.front());
        queue_.erase(queue_.begin());
        return message;
    }

    // Takes the next diagnostics to arrive without looking at their version. This works because
    // one document is open and change() waits here before the next change is sent.
    void wait_for_diagnostics()
    {
        while (true) {
            auto message = read();
            const auto* method = message.as_object().if_contains("method");
            if (!method && message.as_object().empty())
                return;
            if (method && *method == "textDocument/publishDiagnostics")
                return;
        }
    }

public:
    // The order matters: the reader thread ends only when clangd's standard error closes, so
    // joining before the kill would wait forever.
    ~BareClient()
    {
        child_->kill_and_reap();
        stderr_reader_.join();
    }

private:
    fs::path root_;
    std::unique_ptr<qm::PipedChild> child_;
    std::thread stderr_reader_;
    qm::UniqueFd input_;
    qm::UniqueFd output_;
    std::string uri_;
    qm::lsp::LspFrameReader reader_;
    std::vector<json::value> queue_;
};

void BM_BareClientDiagnosticsRoundTrip(benchmark::State& state)
{
    if (!qm::lsp::find_lsp_executable_on_path("clangd")) {
        state.SkipWithError("clangd is not installed");
        return;
    }
    // Declared before the client and so destroyed after it: clangd is stopped before its project
    // folder goes.
    qm::testing::TempDir temp;
    auto root = make_project(temp);
    BareClient client(root);
    // The version the client opened the document with. The first iteration therefore sends version
    // 2, the broken text.
    std::uint64_t version = 1;
    for (auto _ : state)
        client.change(++version);
}
// The work happens in another process, so wall-clock time is needed; this process's CPU time would
// miss most of it.
BENCHMARK(BM_BareClientDiagnosticsRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

void BM_BridgeDiagnosticsRoundTrip(benchmark::State& state)
{
    if (!qm::lsp::find_lsp_executable_on_path("clangd")) {
        state.SkipWithError("clangd is not installed");
        return;
    }
    qm::testing::TempDir temp;
    qm::testing::TempDir data;
    auto root = make_project(temp);
    qm::testing::AppProcess app(data.path());
    if (!app.started()) {
        state.SkipWithError("the application did not start");
        return;
    }
    auto created = app.call("phase_five_create_workspace",
                            R"({"request":{"name":"ws","path":)" + json_string(root.string()) +
                                R"(,"terminals":["bash"],"initializeGit":false,"startWorkspace":false}})");
    std::string id(created.second.at("workspace").at("id").as_string());
    // Builds the request for both opening and changing. The text and the number come from the same
    // version, so they can't disagree.
    auto document = [&](std::uint64_t version) {
        return R"({"request":{"language":"cpp","relativePath":"main.cpp","workspaceId":)" + json_string(id) +
               R"(,"text":)" + json_string(text_for(version)) + R"(,"version":)" + std::to_string(version) + "}}";
    };
    // Polls until an event carries exactly this version, passing over those for other versions. A
    // poll without a match leads to another one; only a status other than 200 gives up and returns
    // false.
    auto poll_until = [&](std::uint64_t version) {
        while (true) {
            auto polled = app.call("phase_four_lsp_poll",
                                   R"({"request":{"timeoutMs":10000,"workspaceId":)" + json_string(id) + "}}");
            if (polled.first != 200)
                return false;
            for (const auto& event : polled.second.at("events").as_array())
                if (event.at("documentVersion") == json::value(version))
                    return true;
        }
    };
    // Waits for the diagnostics of version 1 before the loop, so that starting clangd and its
    // first parse are not timed.
    if (app.call("phase_four_lsp_open_document", document(1)).first != 200 || !poll_until(1)) {
        state.SkipWithError("the document could not be opened");
        return;
    }
    std::uint64_t version = 1;
    for (auto _ : state) {
        // Raised before the change is sent, so the poll waits for the version just sent and an
        // earlier result can't end it.
        ++version;
        app.call("phase_four_lsp_change_document", document(version));
        if (!poll_until(version)) {
            state.SkipWithError("the poll failed");
            break;
        }
    }
}
// The same settings as for the bare client, so that the two times can be divided by each other.
BENCHMARK(BM_BridgeDiagnosticsRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
