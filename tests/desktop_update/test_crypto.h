/*
 * Makes the cryptographic material the update tests need at run time, with OpenSSL, so no keys are
 * stored with them. `MinisignKey` writes public-key and signature files in the minisign text
 * format on top of the base64 and Ed25519 helpers. `TestPki` builds a small certificate chain for
 * the HTTPS test server, using the extension and PEM helpers. Each object generates fresh keys, so
 * two signers never stand in for one another.
 */
#pragma once
// Keys, certificates and minisign signatures made by the tests themselves.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace qm::testing {

inline std::string base64(std::string_view bytes)
{
    // Base64 needs four characters for each started group of three bytes, and `EVP_EncodeBlock`
    // also writes a terminating NUL. For 42 bytes that is 56 + 1; the returned length leaves out
    // the NUL, so the resize removes it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// Ed25519 does its own hashing and takes the message in one call, hence the null digest and the
// single `EVP_DigestSign`. The signature is 64 raw bytes; a failure throws, so no half-made
// signature reaches a test.
inline std::string ed25519_sign(EVP_PKEY* key, std::string_view message)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("signing failed");
    return signature;
}

// A minisign key pair.
class MinisignKey {
public:
    MinisignKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free)
    {
        // The random id goes into both the public key and the signatures, which lets a verifier
        // see whether the two belong together.
        key_id_.resize(8);
        RAND_bytes(reinterpret_cast<unsigned char*>(key_id_.data()), 8);
        std::string raw(32, '\0');
        std::size_t length = raw.size();
        EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
        public_raw_ = raw;
    }

    // The text of the public-key file.
    std::string public_key_file() const
    {
        // The encoded part is 2 + 8 + 32 = 42 bytes: algorithm mark, key id, raw public key. The
        // mark here is "Ed" whichever form the signatures take.
        return "untrusted comment: minisign public key test\n" + base64("Ed" + key_id_ + public_raw_) + "\n";
    }

    // The text of a signature file; `prehashed` signs the BLAKE2b-512 digest.
    std::string sign(std::string_view message, bool prehashed = true,
                     const std::string& trusted_comment = "timestamp:1767225600\tfile:quillmarrow") const
    {
        // The legacy form signs the message itself; the prehashed form replaces it with its
        // 64-byte digest.
        std::string signed_part(message);
        if (prehashed) {
            signed_part.assign(64, '\0');
            unsigned int length = 0;
            EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(signed_part.data()), &length,
                       EVP_blake2b512(), nullptr);
        }
        std::string signature = ed25519_sign(key_.get(), signed_part);
        // The global signature covers the raw signature bytes followed by the trusted comment
        // without its "trusted comment: " prefix. Changing the comment therefore breaks
        // verification even when the message is intact.
        std::string global = ed25519_sign(key_.get(), signature + trusted_comment);
        // "ED" marks the prehashed form and "Ed" the legacy one. The encoded signature line holds
        // 2 + 8 + 64 = 74 bytes.
        return "untrusted comment: signature from test key\n" +
               base64((prehashed ? "ED" : "Ed") + key_id_ + signature) + "\ntrusted comment: " + trusted_comment +
               "\n" + base64(global) + "\n";
    }

private:
    Key key_;
    std::string key_id_;
    std::string public_raw_;
};

// The context names issuer and subject because "hash" is computed from the subject's public key
// and "keyid" is taken from the issuer. Both must be in place before the call. `X509_add_ext`
// stores a copy, so the extension is freed here.
inline void add_extension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

inline std::string pem_of(X509* certificate)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the memory BIO, so the bytes are copied out before `bio` is released.
    return std::string(data, static_cast<std::size_t>(length));
}

inline std::string pem_of(EVP_PKEY* key)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // No cipher is given, so the key is written unencrypted and can be loaded without a password.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// A certificate authority and a server certificate for 127.0.0.1 that it
// signed, all in PEM.
struct TestPki {
    std::string ca_certificate;
    std::string server_certificate;
    std::string server_key;

    TestPki()
    {
        Key ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
        // A null issuer makes the authority name itself as issuer.
        Certificate ca = make(ca_key.get(), "Quillmarrow Test CA", nullptr, ca_key.get(), 1);
        add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
        add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        // The server certificate's authority key identifier below is taken from this extension, so
        // it has to be added first.
        add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
        // The signature covers the extensions, so signing comes after the last of them.
        X509_sign(ca.get(), ca_key.get(), EVP_sha256());

        Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
        Certificate server = make(key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
        // A client that connects by address checks this entry, not the common name.
        add_extension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1");
        add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
        add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
        X509_sign(server.get(), ca_key.get(), EVP_sha256());

        ca_certificate = pem_of(ca.get());
        server_certificate = pem_of(server.get());
        server_key = pem_of(key.get());
    }

private:
    static Certificate make(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY*, long serial)
    {
        Certificate certificate(X509_new(), &X509_free);
        // The stored value is one less than the version, so 2 means version 3, the one that allows
        // extensions.
        X509_set_version(certificate.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
        // The validity starts an hour in the past and ends seven days from now.
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7 * 24 * 3600);
        X509_set_pubkey(certificate.get(), key);
        X509_NAME* name = X509_get_subject_name(certificate.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                   -1, 0);
        X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
        return certificate;
    }
};

}  // namespace qm::testing
