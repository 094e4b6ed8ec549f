/*
 * Creates, stores and loads the certificate and key with which the companion serves TLS. A new
 * identity is built field by field, signed last and written as JSON text. Text from the store and
 * text just created then take the same path: it is parsed, decoded, fingerprinted and loaded into
 * a server context that must accept the pair. OpenSSL reports failures through an error queue, so
 * the helpers log and clear that queue and hand the caller a fixed sentence. OpenSSL objects are
 * held by owning pointers, which release them on early returns.
 */
#include "companion/companion_identity.h"

#include "common/base64.h"
#include "common/json/json_member.h"
#include "common/json/json_text.h"
#include "common/json/parse_noting_repeated_key.h"
#include "common/log.h"
#include "common/text.h"
#include "companion/companion_secret_store.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>

namespace qm::companion {

namespace {

// Fixed sentences returned to callers. The OpenSSL detail behind a failure goes to the log
// instead.
constexpr const char* KEY_FAILED = "Could not generate the companion TLS key.";
constexpr const char* PARAMETERS_FAILED = "Could not configure the companion certificate.";
constexpr const char* SIGN_FAILED = "Could not sign the companion certificate.";
constexpr const char* ENCODE_FAILED = "Could not encode the companion identity.";
constexpr const char* TOO_LARGE = "The companion TLS identity is too large.";
constexpr const char* INVALID = "The companion TLS identity is invalid.";
constexpr const char* CERTIFICATE_INVALID = "The companion certificate is invalid.";
constexpr const char* KEY_INVALID = "The companion TLS key is invalid.";
constexpr const char* TLS_UNAVAILABLE = "TLS is unavailable.";
constexpr const char* MISMATCH = "The companion certificate and key do not match.";

constexpr const char* COMMON_NAME = "Quillmarrow Companion";
// Both names as text: one that reads as an IP address becomes an IP name.
constexpr std::array<const char*, 2> SUBJECT_NAMES{"localhost", "127.0.0.1"};
// Written as four-digit year, month, day and time, with Z for UTC. The range is wide because
// nothing here renews a stored identity as it ages.
constexpr const char* NOT_BEFORE = "19750101000000Z";
constexpr const char* NOT_AFTER = "40960101000000Z";

// One deleter with an overload for each OpenSSL type, so that Owned picks the matching free
// function from its pointer type. A new type needs an overload here before Owned can hold it.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
    void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Takes the oldest queued error, which is usually nearest the cause, and drops the rest so that a
// later failure does not report them.
std::string openssl_error_text()
{
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "no OpenSSL error recorded";
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

// Logs the step and the OpenSSL error, then gives the caller only the fixed text. The unexpected
// value converts to a Result of any value type, so every building step can return it directly.
tl::unexpected<std::string> failure(const char* where, const char* text)
{
    log::error("companion identity", std::string(where) + ": " + openssl_error_text());
    return unexpected(std::string(text));
}

// Runs an OpenSSL encoder that allocates its own output when given a null buffer, and copies the
// bytes into a string. An encoder result of zero or less gives an empty string, which the callers
// must treat as failure.
template <class Make>
std::string der_of(Make make)
{
    unsigned char* buffer = nullptr;
    int length = make(&buffer);
    if (length <= 0)
        return {};
    std::string der(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
    OPENSSL_free(buffer);
    return der;
}

// Adds the names under which a client can reach the server, since clients check these and not the
// common name.
Result<void, std::string> add_subject_names(X509* certificate)
{
    Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
    if (!names)
        return failure("names", PARAMETERS_FAILED);
    for (const char* text : SUBJECT_NAMES) {
        GENERAL_NAME* name = nullptr;
        if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(text)) {
            name = GENERAL_NAME_new();
            // Setting the value passes ownership of the address to the name; without a name to own
            // it, it must be freed here.
            if (name)
                GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
            else
                ASN1_OCTET_STRING_free(ip);
        } else {
            // Failing to read a host name as an address is expected, so its error is removed
            // before it can be mistaken for the cause of a later failure.
            ERR_clear_error();
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            name = GENERAL_NAME_new();
            if (!dns || !name || !ASN1_STRING_set(dns, text, -1)) {
                ASN1_IA5STRING_free(dns);
                GENERAL_NAME_free(name);
                return failure("dns name", PARAMETERS_FAILED);
            }
            GENERAL_NAME_set0_value(name, GEN_DNS, dns);
        }
        // After a successful push the list owns the name and frees it with the others. Until then
        // this function must free it.
        if (!name || !sk_GENERAL_NAME_push(names.get(), name)) {
            GENERAL_NAME_free(name);
            return failure("name list", PARAMETERS_FAILED);
        }
    }
    // The list is encoded into the certificate and not handed over, so the owning pointer still
    // frees it. The two zeros mark the extension as not critical and ask for it to be added as
    // new.
    if (!X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, 0))
        return failure("subject alternative names", PARAMETERS_FAILED);
    return {};
}

// A positive serial number of 16 random bytes, different for every identity.
Result<void, std::string> set_serial(X509* certificate)
{
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return failure("serial", PARAMETERS_FAILED);
    // Clearing the top bit keeps the number within 16 bytes as a positive integer, and setting the
    // lowest bit keeps the first byte from being zero. For example, 0x80 becomes 0x01 and 0xFE
    // becomes 0x7F.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x01);
    Owned<BIGNUM> number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)))
        return failure("serial", PARAMETERS_FAILED);
    return {};
}

// The certificate copies both times, so the local ones are freed on return. The X509 setter also
// chooses the encoding that the certificate standard wants for each year, which differs before and
// after 2050.
Result<void, std::string> set_validity(X509* certificate)
{
    Owned<ASN1_TIME> not_before(ASN1_TIME_new());
    Owned<ASN1_TIME> not_after(ASN1_TIME_new());
    if (!not_before || !not_after || !ASN1_TIME_set_string_X509(not_before.get(), NOT_BEFORE) ||
        !ASN1_TIME_set_string_X509(not_after.get(), NOT_AFTER) || !X509_set1_notBefore(certificate, not_before.get()) ||
        !X509_set1_notAfter(certificate, not_after.get()))
        return failure("validity", PARAMETERS_FAILED);
    return {};
}

}  // namespace

// Makes the key first, since the certificate carries its public half and is signed with it. Any
// failed step ends the function, so a partly built identity is never returned.
Result<std::string, std::string> create_identity_json()
{
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key)
        return failure("key", KEY_FAILED);
    Owned<PKCS8_PRIV_KEY_INFO> pkcs8(EVP_PKEY2PKCS8(key.get()));
    std::string key_der = pkcs8 ? der_of([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), out); })
                                : std::string();
    if (key_der.empty())
        return failure("pkcs8", KEY_FAILED);

    Owned<X509> certificate(X509_new());
    if (!certificate || !X509_set_version(certificate.get(), X509_VERSION_3))
        return failure("certificate", PARAMETERS_FAILED);
    TRY(set_serial(certificate.get()));
    TRY(set_validity(certificate.get()));
    Owned<X509_NAME> subject(X509_NAME_new());
    // Using the same name for subject and issuer makes the certificate self-issued. The length of
    // -1 lets OpenSSL measure the text itself.
    if (!subject ||
        !X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(COMMON_NAME), -1, -1, 0) ||
        !X509_set_subject_name(certificate.get(), subject.get()) ||
        !X509_set_issuer_name(certificate.get(), subject.get()) || !X509_set_pubkey(certificate.get(), key.get()))
        return failure("subject", PARAMETERS_FAILED);
    TRY(add_subject_names(certificate.get()));
    // Signing comes after every field is set because the signature covers them all; a field
    // changed later would invalidate it.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
        return failure("signature", SIGN_FAILED);
    std::string certificate_der = der_of([&](unsigned char** out) { return i2d_X509(certificate.get(), out); });
    if (certificate_der.empty())
        return failure("certificate encoding", ENCODE_FAILED);

    boost::json::object identity;
    identity["certificate"] = base64::encode(certificate_der);
    identity["private_key"] = base64::encode(key_der);
    return to_json_text(identity);
}

// Checks run from cheap to costly: size, JSON shape, base64, then the certificate and key
// themselves. The size limit applies before any parsing, and a repeated member is refused so that
// there is no doubt which value counts.
Result<CompanionTlsIdentity, std::string> check_identity(std::string_view identity_json)
{
    if (identity_json.size() > MAX_IDENTITY_BYTES)
        return unexpected(std::string(TOO_LARGE));
    boost::system::error_code error;
    auto parsed = parse_json_noting_repeated_key(identity_json, error);
    if (error || parsed.repeated_key || !parsed.value.is_object())
        return unexpected(std::string(INVALID));
    const auto& value = parsed.value;
    auto certificate_text = string_member(value.get_object(), "certificate");
    auto key_text = string_member(value.get_object(), "private_key");
    if (!certificate_text || !key_text)
        return unexpected(std::string(INVALID));
    auto certificate_der = base64::decode(*certificate_text);
    if (!certificate_der)
        return unexpected(std::string(CERTIFICATE_INVALID));
    auto key_der = base64::decode(*key_text);
    if (!key_der)
        return unexpected(std::string(KEY_INVALID));

    // The fingerprint is taken over the decoded DER bytes, not their base64 text. The 32 bytes of
    // SHA-256 become 64 hexadecimal digits.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(certificate_der->data()), certificate_der->size(), digest.data());
    std::string fingerprint = hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));

    Owned<SSL_CTX> context(SSL_CTX_new(TLS_server_method()));
    if (!context || !SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) ||
        !SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION)) {
        log::error("companion identity", "TLS set-up: " + openssl_error_text());
        return unexpected(std::string(TLS_UNAVAILABLE));
    }
    // The server does not ask the connecting client for a certificate.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    // One connection carries one request: nothing to resume.
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    // Under TLS 1.3 a server sends session tickets after the handshake unless their number is set
    // to zero.
    SSL_CTX_set_num_tickets(context.get(), 0);

    // The decoder advances the pointer it is given, so it gets this separate one and not the
    // string's own data pointer.
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key_der->data());
    Owned<PKCS8_PRIV_KEY_INFO> pkcs8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &key_bytes, static_cast<long>(key_der->size())));
    Owned<EVP_PKEY> key(pkcs8 ? EVP_PKCS82PKEY(pkcs8.get()) : nullptr);
    // The order matters: the certificate is installed first, then the key, and then the two are
    // compared. A certificate or key that does not decode ends here too, with the same message as
    // a pair that does not match. The context takes its own reference to the key, so the local
    // owner can release it.
    if (!key ||
        SSL_CTX_use_certificate_ASN1(context.get(), static_cast<int>(certificate_der->size()),
                                     reinterpret_cast<const unsigned char*>(certificate_der->data())) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
        log::error("companion identity", "certificate and key: " + openssl_error_text());
        return unexpected(std::string(MISMATCH));
    }
    // Ownership moves from the unique pointer to a shared one that has to be given SSL_CTX_free
    // explicitly.
    return CompanionTlsIdentity{std::shared_ptr<SSL_CTX>(context.release(), SSL_CTX_free), std::move(fingerprint)};
}

// A new identity is saved before it is used, so a failed save returns an error and no fingerprint
// is given out that the next start could not reproduce. A stored identity that fails the check is
// reported and left in place, not replaced.
Result<CompanionTlsIdentity, std::string> obtain_companion_identity(CompanionSecretStore& store)
{
    auto stored = TRY(store.load_identity());
    if (!stored) {
        auto created = TRY(create_identity_json());
        TRY(store.save_identity(created));
        stored = std::move(created);
    }
    return check_identity(*stored);
}

}  // namespace qm::companion
