/*
 * Checks how paired phones and the TLS identity are kept in the keychain, using a file keychain in
 * a temporary folder. The store tests save through the store and read back, or plant an item with
 * write_keychain_item to see what loading makes of content the store would not have written
 * itself. The identity tests build on the same store: create_identity_json makes a certificate and
 * key, check_identity judges the text, and obtain_companion_identity joins both with loading and
 * saving. Expected errors are compared word for word, so rewording a message in the code breaks
 * these tests.
 */
#include "companion/companion_identity.h"
#include "companion/companion_secret_store.h"
#include "companion/paired_devices.h"

#include "platform/keychain/keychain.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <regex>

#include <sys/stat.h>

namespace qm::companion {
namespace {

// Forty-three characters is also the length of the device tokens the server hands out, so entries
// built from this have a realistic size.
std::string token_of(char c) { return std::string(43, c); }
std::string entry_of(char c, const std::string& name = "phone")
{
    return paired_device_entry(PairedDevice{token_of(c), name});
}

// The members depend on their order: the keychain is made from the folder's path and the store
// from the keychain. Destruction runs the other way, so the folder outlives both.
class SecretStoreTest : public ::testing::Test {
protected:
    qm::testing::TempDir data;
    Keychain keychain = keychain_in(data.path());
    KeychainCompanionSecretStore store{keychain};
};

TEST_F(SecretStoreTest, MissingAndEmptyDeviceItemsLoadAsNoDevices)
{
    // A missing item is a success holding an empty list, not an error. If loading did fail,
    // value() would throw and fail the test.
    EXPECT_EQ(store.load_devices().value(), std::vector<std::string>());
    ASSERT_TRUE(store.save_devices({}));
    EXPECT_EQ(store.load_devices().value(), std::vector<std::string>());
    // Files of the store: 0600 in a 0700 folder.
    struct stat folder {
    }, item{};
    // The mask 0777 strips the file type bits from st_mode and leaves the permissions for owner,
    // group and others.
    ASSERT_EQ(::stat(keychain.directory.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    for (const auto& file : std::filesystem::directory_iterator(keychain.directory)) {
        ASSERT_EQ(::stat(file.path().c_str(), &item), 0);
        EXPECT_EQ(item.st_mode & 0777, 0600u);
    }
}

TEST_F(SecretStoreTest, StoredDeviceListsThatAreNotArraysOfStringsAreRefused)
{
    // The texts fail in different ways: not an array, an array with a number in it, not JSON, and
    // a valid array followed by a second one. The last shows that text after the first value is
    // not ignored.
    for (std::string text : {R"({"a":1})", R"(["x", 5])", "not json", "[] []"}) {
        ASSERT_EQ(write_keychain_item(keychain, COMPANION_DEVICES_ACCOUNT, text), KEYCHAIN_SUCCESS);
        EXPECT_EQ(store.load_devices().error(), "The saved companion credentials are invalid.") << text;
    }
    // This is a proper array of strings, so it passes the parsing above and fails on the entry
    // itself, with the message that validate_device_list also gives.
    ASSERT_EQ(write_keychain_item(keychain, COMPANION_DEVICES_ACCOUNT, R"(["short"])"), KEYCHAIN_SUCCESS);
    EXPECT_EQ(store.load_devices().error(), "The saved companion credentials are invalid or too large.");
    // Bare tokens of the older form are read.
    ASSERT_EQ(write_keychain_item(keychain, COMPANION_DEVICES_ACCOUNT, "[\"" + token_of('b') + "\"]"),
              KEYCHAIN_SUCCESS);
    // The token comes back as it was stored; loading does not turn it into the newer entry form.
    EXPECT_EQ(store.load_devices().value(), std::vector<std::string>{token_of('b')});
}

TEST_F(SecretStoreTest, RepeatedEntriesAreSavedOnceAndListsAreBounded)
{
    // Entries are compared whole, not by token: the second phone/a goes, while the same token
    // under the name "other" stays. The first occurrence keeps its place, so four entries become
    // three in their original order.
    auto kept = validate_device_list({entry_of('a'), entry_of('b'), entry_of('a'), entry_of('a', "other")});
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (std::vector<std::string>{entry_of('a'), entry_of('b'), entry_of('a', "other")}));
    ASSERT_TRUE(store.save_devices({entry_of('a'), entry_of('a')}));
    EXPECT_EQ(store.load_devices().value(), std::vector<std::string>{entry_of('a')});

    std::vector<std::string> many;
    // The running number makes the 65 tokens differ, so dropping repeats cannot bring the list
    // under the limit. Each token is 7 + 4 + 32 = 43 characters long.
    for (int i = 0; i < 65; ++i)
        many.push_back(
            paired_device_entry(PairedDevice{"device-" + std::to_string(1000 + i) + std::string(32, 'x'), "p"}));
    EXPECT_EQ(validate_device_list(many).error(), "The saved companion credentials are invalid or too large.");
    // With one entry fewer the list has 64, the largest count that is accepted.
    many.pop_back();
    EXPECT_TRUE(store.save_devices(many));
    EXPECT_EQ(store.load_devices().value().size(), 64u);

    // 64 entries of long tokens and names of 80 three-byte characters
    // overflow the 20,480 bytes.
    std::string long_name;
    for (int i = 0; i < 80; ++i)
        long_name += "\xE2\x82\xAC";
    std::vector<std::string> large;
    // A token is 3 + 125 = 128 bytes and a name 80 * 3 = 240, so 64 pairs hold 23,552 bytes before
    // any JSON around them. The count of 64 is allowed, so it is the total size that refuses this
    // list.
    for (int i = 0; i < 64; ++i)
        large.push_back(paired_device_entry(PairedDevice{std::to_string(100 + i) + std::string(125, 'y'), long_name}));
    EXPECT_EQ(store.save_devices(large).error(), "The saved companion credentials are too large.");
    EXPECT_EQ(store.load_devices().value().size(), 64u);  // the earlier list stays

    // The second call finds nothing to remove and still succeeds, so clearing can be repeated
    // without checking first.
    EXPECT_TRUE(store.clear_devices());
    EXPECT_TRUE(store.clear_devices());
    EXPECT_TRUE(store.load_devices().value().empty());
}

TEST_F(SecretStoreTest, IdentityItemsAreBoundedBeforeTheKeychainIsTouched)
{
    EXPECT_EQ(store.load_identity().value(), std::nullopt);
    EXPECT_EQ(store.save_identity(std::string(2401, 'x')).error(), "The companion TLS identity is too large.");
    // Still nothing stored: the refused save left no partial item behind.
    EXPECT_EQ(store.load_identity().value(), std::nullopt);
    // Writing to the keychain directly goes round the check in save_identity. Loading has its own
    // bound, and an oversized item surfaces as a failed read, not as the "too large" error of a
    // save.
    ASSERT_EQ(write_keychain_item(keychain, COMPANION_TLS_ACCOUNT, std::string(2401, 'x')), KEYCHAIN_SUCCESS);
    EXPECT_EQ(store.load_identity().error(), "macOS Keychain could not read the companion TLS identity.");
}

TEST_F(SecretStoreTest, AnIdentityIsMadeOnceAndReused)
{
    auto first = obtain_companion_identity(store);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(std::regex_match(first->fingerprint, std::regex("[0-9a-f]{64}")));
    // The first call stored what it made, and this one must load it. A newly made certificate
    // would have another fingerprint.
    auto second = obtain_companion_identity(store);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->fingerprint, second->fingerprint);

    // The certificate: P-256, ECDSA with SHA-256, localhost and 127.0.0.1.
    auto stored = boost::json::parse(*store.load_identity().value()).as_object();
    EXPECT_EQ(stored.size(), 2u);
    auto der = [&] {
        std::string text(stored.at("certificate").as_string());
        std::string out(text.size(), '\0');
        // EVP_DecodeBlock writes three bytes for each four characters and counts padding as zero
        // bytes, so those are cut off below. For example "QQ==" gives 3, less 2 for the padding,
        // leaving 1 byte. The test for "==" has to come first because such text also ends with
        // "=".
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
        return out;
    }();
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 moves the pointer it is given past what it has read, hence the separate variable
    // instead of der's own data pointer.
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    ASSERT_NE(certificate, nullptr);
    // The key is borrowed from the certificate: it must not be freed here and is gone after
    // X509_free.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    char group[64] = {};
    std::size_t length = 0;
    EVP_PKEY_get_group_name(key, group, sizeof group, &length);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_ecdsa_with_SHA256);
    // Both checks return 1 for a match, 0 for none and a negative number for an error, so the
    // result is compared with 1 and not just taken as true.
    EXPECT_EQ(X509_check_host(certificate, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(certificate, "127.0.0.1", 0), 1);
    // The last argument -1 starts the search at the first extension, and a result of -1 means that
    // the extension is absent.
    EXPECT_EQ(X509_get_ext_by_NID(certificate, NID_basic_constraints, -1), -1);
    EXPECT_EQ(X509_get_ext_by_NID(certificate, NID_key_usage, -1), -1);
    X509_free(certificate);
}

TEST(CompanionIdentity, StoredIdentitiesAreCheckedInOrder)
{
    // An identity whose certificate's base64 ends in padding (DER sizes vary).
    Result<std::string, std::string> made = create_identity_json();
    // Without padding at the end, the case that strips it would change nothing and the identity
    // would be accepted. The loop also ends when creation fails, which the assertion below then
    // reports.
    while (made && !boost::json::parse(*made).at("certificate").as_string().ends_with("="))
        made = create_identity_json();
    ASSERT_TRUE(made);
    auto other = create_identity_json();
    auto identity = boost::json::parse(*made).as_object();
    auto other_identity = boost::json::parse(*other).as_object();
    // The object is taken by value, so each case starts from the unchanged identity. A null value
    // removes the member instead of storing null.
    auto with = [](boost::json::object object, const char* key, boost::json::value value) {
        if (value.is_null())
            object.erase(key);
        else
            object[key] = value;
        return boost::json::serialize(object);
    };
    std::string certificate(identity.at("certificate").as_string());
    std::string unpadded = certificate.substr(0, certificate.find('='));
    struct Case {
        std::string text;
        std::optional<std::string> error;
    };
    // The cases follow the order of the checks. Size comes before parsing: 2,401 blanks are not
    // JSON either, yet the size is what gets reported. Then come the form of the JSON, where an
    // extra member is allowed but a repeated one is not, the certificate, the key, and last
    // whether the two belong together. The mismatch case needs a certificate that is valid by
    // itself, so it borrows one from a second identity.
    const Case cases[] = {
        {*made, std::nullopt},
        {with(identity, "comment", "kept"), std::nullopt},
        {with(identity, "private_key", nullptr), "The companion TLS identity is invalid."},
        {with(identity, "certificate", 5), "The companion TLS identity is invalid."},
        {"[]", "The companion TLS identity is invalid."},
        {*made + " x", "The companion TLS identity is invalid."},
        {R"({"certificate":"QQ==","certificate":"QQ==","private_key":"QQ=="})",
         "The companion TLS identity is invalid."},
        {with(identity, "certificate", boost::json::value(unpadded)), "The companion certificate is invalid."},
        {with(identity, "private_key", "%%%%"), "The companion TLS key is invalid."},
        {with(identity, "certificate", other_identity.at("certificate")),
         "The companion certificate and key do not match."},
        {std::string(2401, ' '), "The companion TLS identity is too large."},
    };
    for (const auto& c : cases) {
        auto checked = check_identity(c.text);
        EXPECT_EQ(checked ? std::optional<std::string>() : checked.error(), c.error) << c.text;
    }
}

TEST(CompanionIdentity, AMismatchedStoredIdentityIsLeftInTheKeychain)
{
    qm::testing::TempDir data;
    KeychainCompanionSecretStore store(keychain_in(data.path()));
    auto identity = boost::json::parse(*create_identity_json()).as_object();
    // Both halves are valid but come from different identities. The store saves them without
    // complaint, since it does not compare them.
    identity["certificate"] = boost::json::parse(*create_identity_json()).at("certificate");
    ASSERT_TRUE(store.save_identity(boost::json::serialize(identity)));
    // The error is returned and no new identity is made in its place; the stored text must stay as
    // it was.
    EXPECT_EQ(obtain_companion_identity(store).error(), "The companion certificate and key do not match.");
    EXPECT_EQ(*store.load_identity().value(), boost::json::serialize(identity));
}

}  // namespace
}  // namespace qm::companion
