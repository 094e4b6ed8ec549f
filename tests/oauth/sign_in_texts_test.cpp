// The random texts of a sign-in, form encoding and token replies.
#include "oauth/form_encoding.h"
#include "oauth/pkce.h"
#include "oauth/token_response.h"

#include <gtest/gtest.h>

namespace qm::testing {
namespace {

// Checks the texts a sign-in sends and reads: the random verifier, its challenge and the state,
// then form encoding and decoding, then token replies. Each test calls the functions directly with
// literal input and shares nothing with the others. This helper passes a text made of letters,
// digits, - and _ alone, so padding, + or / fail it. An empty text passes too, which is why the
// lengths are checked beside it.
bool url_safe(const std::string& text)
{
    return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string::npos;
}

TEST(SignInTexts, VerifierStateAndChallenge)
{
    auto pair = new_pkce_pair();
    auto state = new_oauth_state();
    ASSERT_TRUE(pair && state);
    EXPECT_EQ(pair->verifier.size(), 64u);
    // A SHA-256 digest has 256 bits; at 6 bits a character that takes 43 characters without
    // padding.
    EXPECT_EQ(pair->challenge.size(), 43u);
    EXPECT_EQ(state->size(), 43u);
    EXPECT_TRUE(url_safe(pair->verifier) && url_safe(pair->challenge) && url_safe(*state));
    EXPECT_EQ(pair->challenge, pkce_challenge(pair->verifier));
    EXPECT_NE(new_pkce_pair()->verifier, pair->verifier);
    // As `openssl dgst -sha256 -binary | base64` with the URL-safe alphabet
    // and no padding gives it.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mJ92K9TZq8Vuvod2shOzRXBOo8DvYg"),
              "7TwC6VupbmOcgPKrA12mXx5eBlzVE6n3_TV5mFQgf_g");
}

TEST(SignInTexts, FormEncodingAsBrowsersWriteIt)
{
    // A space becomes + and é its two UTF-8 bytes. The tilde is escaped while * stays, unlike in
    // plain URL escaping.
    EXPECT_EQ(form_encode({{"a b", "x+y&z=1"}, {"redirect_uri", "http://127.0.0.1:5/"}, {"s", "*-._~é"}}),
              "a+b=x%2By%26z%3D1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2F&s=*-._%7E%C3%A9");
    auto pairs = parse_form_query("a=1&b=x+y%21&a=2&flag&bad=%zz&&c=");
    // The later a=2 replaces a=1.
    EXPECT_EQ(pairs["a"], "2");
    EXPECT_EQ(pairs["b"], "x y!");
    EXPECT_EQ(pairs["flag"], "");
    // An escape without hexadecimal digits is kept as written and does not fail the query.
    EXPECT_EQ(pairs["bad"], "%zz");
    EXPECT_EQ(pairs.count("c"), 1u);
}

TEST(SignInTexts, TokenReplies)
{
    struct Case {
        const char* body;
        bool three;
        bool four;
    };
    // Each body is parsed in both forms. Null is accepted for the members besides access_token; a
    // wrong type, a negative or fractional lifetime or a repeated name refuses the whole reply.
    const Case cases[] = {
        {R"({"access_token":"a","token_type":"Bearer","extra":[1]})", true, true},
        {R"({"access_token":"a","expires_in":3600,"refresh_token":"r","scope":"x y"})", true, true},
        {R"({"access_token":"a","expires_in":null,"refresh_token":null,"scope":null})", true, true},
        {R"({"expires_in":3600})", false, false},
        {R"({"access_token":"a","expires_in":-1})", false, false},
        {R"({"access_token":"a","expires_in":1.5})", false, false},
        {R"({"access_token":"a","refresh_token":7})", false, false},
        {R"({"access_token":"a","scope":["x"]})", true, false},  // scope is not read in the three-member form
        {R"({"access_token":"a","access_token":"b"})", false, false},
        {R"(["access_token"])", false, false},
        {"<html>moved</html>", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_token_response(c.body, TokenMembers::three).has_value(), c.three) << c.body;
        EXPECT_EQ(parse_token_response(c.body, TokenMembers::four).has_value(), c.four) << c.body;
    }
    auto full = parse_token_response(R"({"access_token":"a","expires_in":3600,"refresh_token":"r","scope":"x y"})",
                                     TokenMembers::four);
    EXPECT_EQ(full->expires_in, 3600u);
    EXPECT_EQ(full->refresh_token, "r");
    EXPECT_EQ(full->scope, "x y");
    // The three-member form leaves scope empty even when the reply has a valid one.
    EXPECT_FALSE(parse_token_response(R"({"access_token":"a","scope":"x"})", TokenMembers::three)->scope);
}

}  // namespace
}  // namespace qm::testing
