/*
 * Checks signature verification from both sides: with keys and signatures made in memory by the
 * tests' own signer, and against the real command-line tool. The first test changes one part of a
 * valid signature at a time, the second feeds the key parser good and broken text, and the third
 * passes files between the two signers in both directions. The last one needs the `minisign`
 * program on the path, since its first command must succeed.
 */
#include "desktop_update/minisign.h"
#include "desktop_update/test_crypto.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qm {
namespace {

using testing::MinisignKey;

TEST(Minisign, BothSignatureFormsVerifyAndAnyChangeIsCaught)
{
    MinisignKey signer;
    MinisignKey other;
    auto key = parse_minisign_public_key(signer.public_key_file());
    ASSERT_TRUE(key) << key.error().detail;
    const std::string message = "the new executable\n";

    // Text after the last newline is dropped. Nothing is lost here, because `sign` ends its output
    // with one.
    auto lines_of = [](const std::string& signature) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = signature.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(signature.substr(start, end - start));
        return lines;
    };
    // Indexes count from 0: untrusted comment, signature, trusted comment, global signature. `at`
    // throws if the signature has fewer lines than expected.
    auto swap_line = [&](const std::string& signature, int index, const std::string& line) {
        auto lines = lines_of(signature);
        lines.at(index) = line;
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    };
    auto good = signer.sign(message);
    struct Case {
        const char* what;
        std::string signature;
        std::string message;
        bool verifies;
    };
    // The "three lines" case searches backwards from the last character of the fourth line, so it
    // finds the newline that ends the third and keeps everything up to and including it.
    std::vector<Case> cases = {
        {"prehashed", good, message, true},
        {"legacy", signer.sign(message, false), message, true},
        {"tampered message", good, message + "!", false},
        {"legacy, tampered message", signer.sign(message, false), "The new executable\n", false},
        {"other key", other.sign(message), message, false},
        {"tampered trusted comment", swap_line(good, 2, "trusted comment: timestamp:1\tfile:evil"), message, false},
        {"signature line of another message", swap_line(good, 1, lines_of(signer.sign("other")).at(1)), message, false},
        {"not base64", swap_line(good, 1, "!!!!"), message, false},
        {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1), message, false},
        {"empty", "", message, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bool(verify_minisign(*key, c.signature, c.message)), c.verifies) << c.what;
}

TEST(Minisign, PublicKeysAreReadStrictly)
{
    MinisignKey signer;
    auto file = signer.public_key_file();
    EXPECT_TRUE(parse_minisign_public_key(file));
    // The base64 line alone, without the comment line above it, is also accepted.
    EXPECT_TRUE(parse_minisign_public_key(file.substr(file.find('\n') + 1)));
    // Four base64 characters carry at most three bytes, far short of the 42 a key needs.
    EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nRWQ=\n"));
    EXPECT_FALSE(parse_minisign_public_key("not a key"));
    EXPECT_FALSE(parse_minisign_public_key(""));
}

// The minisign tool itself signs; our verification accepts what it makes,
// in both of its formats.
TEST(Minisign, SignaturesOfTheMinisignToolVerify)
{
    qm::testing::TempDir temp;
    // Runs inside the temporary folder so that the commands can use bare file names. The result is
    // 0 when both `cd` and the command succeed.
    auto run = [&](const std::string& command) {
        return std::system(("cd '" + temp.path().string() + "' && " + command + " >/dev/null 2>&1").c_str());
    };
    // `-W` makes a key without a password, so the tool does not stop to ask for one.
    ASSERT_EQ(run("minisign -G -W -p key.pub -s key.sec"), 0);
    qm::testing::write_file(temp / "payload", std::string(100000, 'q') + "end");
    ASSERT_EQ(run("minisign -S -s key.sec -m payload -x prehashed.minisig -t 'release 0.2.0'"), 0);
    ASSERT_EQ(run("minisign -S -l -s key.sec -m payload -x legacy.minisig"), 0);
    auto key = parse_minisign_public_key(qm::testing::read_file(temp / "key.pub"));
    ASSERT_TRUE(key) << key.error().detail;
    auto payload = qm::testing::read_file(temp / "payload");
    for (const char* name : {"prehashed.minisig", "legacy.minisig"}) {
        auto signature = qm::testing::read_file(temp / name);
        EXPECT_TRUE(verify_minisign(*key, signature, payload)) << name;
        EXPECT_FALSE(verify_minisign(*key, signature, payload + "x")) << name;
    }
    // And the tool accepts what the tests' own signer makes.
    MinisignKey signer;
    qm::testing::write_file(temp / "ours.pub", signer.public_key_file());
    qm::testing::write_file(temp / "ours.minisig", signer.sign(payload));
    qm::testing::write_file(temp / "ours-legacy.minisig", signer.sign(payload, false));
    // `-H` makes the tool insist on the prehashed form, so it is left out for the legacy signature
    // below.
    EXPECT_EQ(run("minisign -V -H -p ours.pub -m payload -x ours.minisig"), 0);
    EXPECT_EQ(run("minisign -V -p ours.pub -m payload -x ours-legacy.minisig"), 0);
}

}  // namespace
}  // namespace qm
