/*
 * Checks the helpers that store, clean, compare and track paired devices. A stored entry is either
 * a bare token or a JSON object with name and token, and the tests cover parsing both and writing
 * the object form. Names and tokens are then tested alone, and the last test runs a device list
 * through connecting, pruning, lookup and removal. Times are passed in as offsets from one clock
 * reading, so nothing sleeps.
 */
#include "companion/paired_devices.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::companion {
namespace {

using namespace std::chrono_literals;

TEST(PairedDevices, EntriesAreBareTokensOrNameAndTokenObjects)
{
    const std::string token(43, 'a');
    struct Case {
        std::string entry;
        std::optional<std::string> name;  // none: no device
    };
    // The pairs 31/32 and 128/129 pin the token length from both sides, and 80/81 does the same
    // for names. A bare token gets the fixed placeholder name, whereas an object must bring its
    // own, even if empty.
    const Case cases[] = {
        {std::string(31, 'x'), std::nullopt},
        {std::string(32, 'x'), std::string(PREVIOUSLY_PAIRED_NAME)},
        {std::string(128, 'x'), std::string(PREVIOUSLY_PAIRED_NAME)},
        {std::string(129, 'x'), std::nullopt},
        {std::string(40, 'x') + ".", std::nullopt},
        {R"({"name":"Pixel","token":")" + token + "\"}", "Pixel"},
        {R"({"token":")" + token + R"(","name":"","extra":1})", ""},
        {R"({"name":")" + std::string(80, 'n') + R"(","token":")" + token + "\"}", std::string(80, 'n')},
        {R"({"name":")" + std::string(81, 'n') + R"(","token":")" + token + "\"}", std::nullopt},
        {R"({"name":"a\tb","token":")" + token + "\"}", std::nullopt},
        {R"({"token":")" + token + "\"}", std::nullopt},
        {R"({"name":"x","token":"short"})", std::nullopt},
        {R"(["x"])", std::nullopt},
        {"{not json", std::nullopt},
    };
    for (const auto& c : cases) {
        auto device = parse_paired_device(c.entry);
        // Must be fatal: the next lines dereference both optionals.
        ASSERT_EQ(device.has_value(), c.name.has_value()) << c.entry;
        if (device) {
            EXPECT_EQ(device->name, *c.name) << c.entry;
        }
    }
    // The stored form reads back as the same device.
    auto entry = paired_device_entry(PairedDevice{token, "My \"phone\""});
    EXPECT_EQ(entry, R"({"name":"My \"phone\"","token":")" + token + "\"}");
    EXPECT_EQ(parse_paired_device(entry)->name, "My \"phone\"");
}

TEST(PairedDevices, NamesLoseControlCharactersAndKeepEightyCharacters)
{
    // Control characters vanish without a replacement; the space before the 7 is the input's own.
    EXPECT_EQ(clean_device_name("Pi\axel\n 7"), "Pixel 7");
    EXPECT_EQ(clean_device_name(std::string(100, 'v')), std::string(80, 'v'));
    EXPECT_EQ(clean_device_name(""), "");
    // Characters, not bytes: 90 two-byte letters keep 80 of them.
    std::string wide;
    for (int i = 0; i < 90; ++i)
        wide += "\xC3\xA9";
    EXPECT_EQ(clean_device_name(wide).size(), 160u);
    // The literal is split because \x85b would be read as one hex escape.
    EXPECT_EQ(clean_device_name("a\xC2\x85"
                                "b"),
              "ab");  // U+0085 is a C1 control
}

TEST(PairedDevices, TokensMatchOnlyWhenEqual)
{
    std::string token = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    EXPECT_TRUE(tokens_match(token, token));
    // Same length of 43 with a different last character, so neither a prefix nor a length
    // comparison would pass.
    EXPECT_FALSE(tokens_match(token, token.substr(0, 42) + "H"));
    EXPECT_FALSE(tokens_match(token, token + "H"));
    EXPECT_FALSE(tokens_match("", token));
    auto id = device_id_for_token(token);
    EXPECT_EQ(id.size(), 43u);
    EXPECT_EQ(id.find_first_of("+/="), std::string::npos);
    auto random = new_random_token();
    ASSERT_TRUE(random);
    EXPECT_TRUE(is_valid_device_token(*random));
    EXPECT_EQ(random->size(), 43u);
    EXPECT_NE(*random, *new_random_token());
}

TEST(PairedDevices, ConnectedIsOneRuleForTheDeviceAndTheCount)
{
    DeviceList list;
    auto now = Clock::now();
    // The limit is exclusive: 14 s ago is connected, exactly 15 s is not.
    list.add({std::string(32, 'a'), "a"}, now - 14s);
    list.add({std::string(32, 'b'), "b"}, now - 15s);
    list.add({std::string(32, 'c'), "c"}, now - 16s);
    list.add({std::string(32, 'd'), "d"}, std::nullopt);
    EXPECT_TRUE(list.connected(std::string(32, 'a'), now));
    EXPECT_FALSE(list.connected(std::string(32, 'b'), now));
    EXPECT_FALSE(list.connected(std::string(32, 'c'), now));
    EXPECT_FALSE(list.connected(std::string(32, 'd'), now));
    // The count agrees with connected(): of four devices just "a" qualifies.
    EXPECT_EQ(list.prune_last_seen(now), 1u);

    // Pruning forgets old times, not devices, so "c" is still found.
    EXPECT_EQ(list.find(std::string(32, 'c')), std::string(32, 'c'));
    EXPECT_EQ(list.find(std::string(33, 'c')), std::nullopt);
    EXPECT_EQ(list.find_by_id(device_id_for_token(std::string(32, 'b'))), std::string(32, 'b'));
    EXPECT_EQ(list.entries_without(std::string(32, 'b')).size(), 3u);
    list.remove(std::string(32, 'a'));
    // Four less "a"; entries_without above left "b" in the list.
    EXPECT_EQ(list.size(), 3u);
    EXPECT_FALSE(list.connected(std::string(32, 'a'), now));
}

}  // namespace
}  // namespace qm::companion
