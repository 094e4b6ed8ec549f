// Framing of outgoing messages and the cutting of the server's output into
// messages.

#include "lsp/session.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm::lsp {
namespace {

std::string frame(const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; }

TEST(LspFrameReader, CutsFramesByTheContentLengthRules)
{
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::size_t messages;
        std::string failure;
    };
    const std::string body = R"({"jsonrpc":"2.0","method":"m"})";
    const std::string size = std::to_string(body.size());
    const Case cases[] = {
        {"plain", {frame(body)}, 1, ""},
        {"spaces and plus sign", {"Content-Length:  +" + size + " \r\n\r\n" + body}, 1, ""},
        {"content type before and after",
         {"Content-Type: x\r\nContent-Length: " + size + "\r\nOther: y\r\n\r\n" + body}, 1, ""},
        {"two in one read", {frame(body) + frame(body)}, 2, ""},
        {"split across reads", {frame(body).substr(0, 7), frame(body).substr(7, 20), frame(body).substr(27)}, 1, ""},
        {"lower-case name", {"content-length: " + size + "\r\n\r\n" + body}, 0,
         "language server frame has invalid Content-Length"},
        {"negative", {"Content-Length: -1\r\n\r\n"}, 0, "language server frame has invalid Content-Length"},
        {"lone sign", {"Content-Length: +\r\n\r\n"}, 0, "language server frame has invalid Content-Length"},
        {"over 2 MiB", {"Content-Length: 2097153\r\n\r\n"}, 0, "language server message exceeds the 2MiB limit"},
        {"headers not UTF-8", {"Content-Length: 2\r\nX: \xff\r\n\r\n{}"}, 0, "language server headers are not UTF-8"},
        {"valid then invalid JSON", {frame(body) + frame("{nope")}, 0, "language server message is invalid JSON"},
    };
    for (const auto& c : cases) {
        LspFrameReader reader;
        std::size_t messages = 0;
        std::string failure;
        for (const auto& chunk : c.chunks) {
            auto batch = reader.feed(chunk);
            if (!batch) {
                failure = batch.error();
                break;
            }
            messages += batch->size();
        }
        EXPECT_EQ(messages, c.messages) << c.name;
        EXPECT_EQ(failure, c.failure) << c.name;
    }
}

TEST(LspFrameReader, AcceptsABodyOfExactly2MiB)
{
    std::string body = "\"" + std::string(2'097'150, 'x') + "\"";
    LspFrameReader reader;
    auto batch = reader.feed(frame(body));
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_EQ(batch->size(), 1u);
    EXPECT_FALSE(LspFrameReader().feed(frame(body + " ")));
}

TEST(WriteLspMessage, WritesSortedKeysWithTheLengthHeader)
{
    auto framed = write_lsp_message(7, "textDocument/hover", boost::json::parse(R"({"z":1,"a":{"y":2,"b":3}})"));
    ASSERT_TRUE(framed);
    std::string body = R"({"id":7,"jsonrpc":"2.0","method":"textDocument/hover","params":{"a":{"b":3,"y":2},"z":1}})";
    EXPECT_EQ(*framed, frame(body));
    auto notification = write_lsp_message(std::nullopt, "exit", nullptr);
    EXPECT_EQ(*notification, frame(R"({"jsonrpc":"2.0","method":"exit","params":null})"));
    auto huge = write_lsp_message(1, "m", boost::json::string(std::string(2'097'152, 'x')));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "language server request exceeds the 2MiB limit");
}

TEST(SendLspRequest, UsesUpTheIdEvenWhenQueueingFails)
{
    LspSession session;
    auto [producer, consumer] = Channel<std::string>::open(1);
    session.writer = std::move(producer);
    EXPECT_EQ(*send_lsp_request(session, "a", nullptr), 1u);
    auto full = send_lsp_request(session, "b", nullptr);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "language server write queue is unavailable: sending on a full channel");
    consumer.reset();
    auto closed = send_lsp_notification(session, "c", nullptr);
    EXPECT_EQ(closed.error(), "language server write queue is unavailable: sending on a closed channel");
    EXPECT_EQ(session.next_request_id, 3u);
    session.writer.reset();
    EXPECT_EQ(send_lsp_request(session, "d", nullptr).error(), "language server is unavailable");
}

}  // namespace
}  // namespace qm::lsp
