// The cutting of a language server's output into messages.

#include "lsp/frame_reader.h"

#include <gtest/gtest.h>

namespace qm::lsp {
namespace {

std::string framed(const std::string& body)
{
    // size() counts bytes, not characters, and that is the unit Content-Length uses.
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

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
    // messages counts what arrived before a failure. In the last case a good frame and a bad one
    // share one read, and the expected count is 0: the failure replaces the whole batch, including
    // the message already cut. The case over 2 MiB sends no body, so the header alone is enough
    // for the refusal.
    const Case cases[] = {
        {"plain", {framed(body)}, 1, ""},
        {"spaces and plus sign", {"Content-Length:  +" + size + " \r\n\r\n" + body}, 1, ""},
        {"content type before and after",
         {"Content-Type: x\r\nContent-Length: " + size + "\r\nOther: y\r\n\r\n" + body},
         1,
         ""},
        {"two in one read", {framed(body) + framed(body)}, 2, ""},
        {"split across reads", {framed(body).substr(0, 7), framed(body).substr(7, 20), framed(body).substr(27)}, 1, ""},
        {"lower-case name",
         {"content-length: " + size + "\r\n\r\n" + body},
         0,
         "language server frame has invalid Content-Length"},
        {"negative", {"Content-Length: -1\r\n\r\n"}, 0, "language server frame has invalid Content-Length"},
        {"lone sign", {"Content-Length: +\r\n\r\n"}, 0, "language server frame has invalid Content-Length"},
        {"over 2 MiB", {"Content-Length: 2097153\r\n\r\n"}, 0, "language server message exceeds the 2MiB limit"},
        {"headers not UTF-8", {"Content-Length: 2\r\nX: \xff\r\n\r\n{}"}, 0, "language server headers are not UTF-8"},
        {"valid then invalid JSON", {framed(body) + framed("{nope")}, 0, "language server message is invalid JSON"},
    };
    for (const auto& c : cases) {
        // A new reader for each case, because it keeps unfinished input between calls. In the
        // split case the body has 30 bytes and the header 22, so the cuts at 7 and 27 fall inside
        // the header name and 5 bytes into the body.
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
    // 2,097,150 letters and two quotes make 2,097,152 bytes, exactly 2 MiB and still valid JSON.
    std::string body = "\"" + std::string(2'097'150, 'x') + "\"";
    LspFrameReader reader;
    auto batch = reader.feed(framed(body));
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_EQ(batch->size(), 1u);
    // A trailing space keeps the JSON valid, so the refusal can come from the one byte over the
    // limit and not from the parser.
    EXPECT_FALSE(LspFrameReader().feed(framed(body + " ")));
}

}  // namespace
}  // namespace qm::lsp
