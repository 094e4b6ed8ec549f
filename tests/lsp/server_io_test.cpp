// Framing of outgoing messages.

#include "lsp/session.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm::lsp {
namespace {

// The expected form of a message: the length counts the bytes of the body alone, and an empty line
// parts it from the header.
std::string frame(const std::string& body)
{
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Keys are sorted at every depth, so `z` before `a` in the input comes out as `a` before `z`. A
// message without an ID is a notification and has no `id` member.
TEST(WriteLspMessage, WritesSortedKeysWithTheLengthHeader)
{
    auto framed = write_lsp_message(7, "textDocument/hover", boost::json::parse(R"({"z":1,"a":{"y":2,"b":3}})"));
    ASSERT_TRUE(framed);
    std::string body = R"({"id":7,"jsonrpc":"2.0","method":"textDocument/hover","params":{"a":{"b":3,"y":2},"z":1}})";
    EXPECT_EQ(*framed, frame(body));
    auto notification = write_lsp_message(std::nullopt, "exit", nullptr);
    EXPECT_EQ(*notification, frame(R"({"jsonrpc":"2.0","method":"exit","params":null})"));
    // The string alone is 2 MiB long, so its quotes and the members around it take the body over
    // the limit.
    auto huge = write_lsp_message(1, "m", boost::json::string(std::string(2'097'152, 'x')));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "language server request exceeds the 2MiB limit");
}

// Request a gets 1, the refused b still uses up 2, and the notification c takes none, which leaves
// 3 as the next.
TEST(SendLspRequest, UsesUpTheIdEvenWhenQueueingFails)
{
    LspSession session;
    // There is room for one message and nobody reads, so the second send finds the channel full.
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
